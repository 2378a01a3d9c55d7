// The block of pg_hba.conf lines that the HA allow-list manages.
//
// Every allowed host gets two lines, for database access and for replication,
// with password (SCRAM) authentication, one pair per address of the host. The
// block sits at the top of the file, so no broader line before it decides for
// these addresses; lines outside it are never touched.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ha::platform::local {

struct HbaRule {
  std::string host;     // the name or address it was allowed as
  std::string address;  // one address in CIDR form: 10.1.2.3/32, fd00::1/128
  bool operator==(const HbaRule&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const HbaRule& r) { return os << r.host << "=" << r.address; }

inline constexpr const char* HBA_BLOCK_BEGIN = "# BEGIN zelvo-ha allow-list (managed by vqadm ha; do not edit)";
inline constexpr const char* HBA_BLOCK_END = "# END zelvo-ha allow-list";

// The rules of the managed block of a pg_hba.conf text.
std::vector<HbaRule> managed_rules(const std::string& hba_text);
// The text with the managed block holding exactly `rules` (no block when empty).
std::string with_managed_rules(const std::string& hba_text, const std::vector<HbaRule>& rules,
                               const std::string& db_user);

// The addresses of a host name or address, each in CIDR form for one host.
// PlatformError when it is neither an address nor a name that resolves.
std::vector<std::string> host_addresses(const std::string& host);
// "10.1.2.3/32" -> "10.1.2.3".
std::string address_of(const std::string& cidr);

}  // namespace ha::platform::local
