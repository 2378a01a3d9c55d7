// The firewall rules that let allow-listed hosts reach this node's cluster
// ports (database, search service, broker).
//
// They live in an nftables table of our own, "inet zelvo_ha": one set of
// (address, port range) pairs per address family and a base chain on the
// input hook that accepts TCP packets matching them. Every call adds its hosts
// and ports to the entries kept in FIREWALL_DIR/allowed.json, writes the whole
// table to FIREWALL_DIR/zelvo_ha.nft (the file replaces an earlier version of
// the table in one transaction) and hands it to nft:
//   - `nft -f` on a node that owns its network namespace (FIREWALL_APPLY);
//   - otherwise `nft -c -f`, which checks the table without applying it, run
//     in a network namespace of its own, so that a developer's or CI machine
//     keeps its own firewall (nft -c briefly loads the table into the
//     namespace it runs in before the kernel drops it).
// Either way the log says which was done. Host names are resolved here: only
// addresses as inet_ntop prints them and port numbers reach the ruleset.
// The table only accepts; since nftables runs every base chain of a hook and a
// drop in any of them is final, it cannot undo a drop of another table.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "utilities/ha/platform/local/host/logging.h"
#include "utilities/ha/platform/local/host/settings.h"
#include "utilities/ha/platform/value.h"

namespace ha::platform::local {

inline constexpr const char* kFirewallTable = "zelvo_ha";

struct PortRange {
  int first = 0;
  int last = 0;
  auto operator<=>(const PortRange&) const = default;
};

// One allowed address with one port range. `family` is "ip" or "ip6".
struct FirewallEntry {
  std::string family;
  std::string address;
  PortRange ports;
  auto operator<=>(const FirewallEntry&) const = default;
};

// A port value of the allow-list: a whole number, or a text of ports and
// ranges separated by commas or blanks ("25672", "25672-25682", "4369, 5671").
// PlatformError for anything else (a port outside 1..65535 included).
std::vector<PortRange> parse_ports(const Value& port);

// The addresses a host name or address stands for; PlatformError for a text
// that is neither, or a name that does not resolve.
std::vector<std::pair<std::string, std::string>> resolve_host(const std::string& host);

// The entries with the ranges of each address merged, so that no two
// elements of a set overlap (nft refuses overlapping intervals).
std::set<FirewallEntry> merged(const std::set<FirewallEntry>& entries);

// The nftables file that replaces our table with one holding these entries.
std::string render_ruleset(const std::set<FirewallEntry>& entries);

class Firewall {
 public:
  Firewall(const Settings& settings, Logging& logging);

  // Adds every host with every port (absent ports and empty hosts add
  // nothing) and applies or checks the table. Bad input raises before
  // anything is written; a table that nft refuses leaves the kept entries as
  // they were.
  void open(const std::vector<std::string>& hosts, const Value& ports);

  std::string ruleset_file() const;
  std::string entries_file() const;
  // The entries kept so far.
  std::set<FirewallEntry> entries() const;

 private:
  std::shared_ptr<spdlog::logger> logger();

  const Settings& settings_;
  Logging& logging_;
};

}  // namespace ha::platform::local
