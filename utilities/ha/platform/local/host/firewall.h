// The firewall gate of this node's cluster ports (database, search service,
// broker): only allow-listed hosts reach them.
//
// It is an nftables table of our own, "inet zelvo_ha": one set of (address,
// port range) pairs per address family, the set of gated ports, and a base
// chain on the input hook that accepts loopback traffic, traffic from the
// node's own addresses and TCP packets matching the pairs, and drops every
// other TCP packet to a gated port. The drop is what makes the table a gate:
// nftables runs every base chain of a hook and a drop in any of them is
// final, so an accept in one table can never undo another's drop, and an
// accept-only table changes no traffic at all. Every call adds its hosts and
// ports to the entries kept in FIREWALL_DIR/allowed.json, its ports to the
// gated ones kept in FIREWALL_DIR/gated_ports.json (the ports of the kept
// entries are gated too, also where that file is missing), writes the whole
// table to FIREWALL_DIR/zelvo_ha.nft (the file replaces an earlier version of
// the table in one transaction) and hands it to nft:
//   - `nft -f` on a node that owns its network namespace (FIREWALL_APPLY);
//   - otherwise `nft -c -f`, which checks the table without applying it, run
//     in a network namespace of its own, so that a developer's or CI machine
//     keeps its own firewall (nft -c briefly loads the table into the
//     namespace it runs in before the kernel drops it). The operator is told
//     on the console that the node's firewall was left as it was.
// Host names are resolved here: only addresses as inet_ntop prints them and
// port numbers reach the ruleset.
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

// The port ranges merged, so that no two overlap or touch.
std::set<PortRange> merged(const std::set<PortRange>& ranges);

// The nftables file that replaces our table with one that admits these
// entries and drops TCP to the `gated` ports from every other source.
std::string render_ruleset(const std::set<FirewallEntry>& entries, const std::set<PortRange>& gated);

// What a call of Firewall::open did with the table.
enum class FirewallOutcome { applied, checked_only };

class Firewall {
 public:
  Firewall(const Settings& settings, Logging& logging);

  // Gates every port and admits every host to every port (absent ports and
  // empty hosts add nothing), then applies or checks the table. Bad input
  // raises before anything is written; a table that nft refuses leaves the
  // kept entries and ports as they were.
  FirewallOutcome open(const std::vector<std::string>& hosts, const Value& ports);

  std::string ruleset_file() const;
  std::string entries_file() const;
  std::string gated_ports_file() const;
  // The entries kept so far.
  std::set<FirewallEntry> entries() const;
  // The ports gated so far: those kept, and those of the kept entries.
  std::set<PortRange> gated_ports() const;

 private:
  std::shared_ptr<spdlog::logger> logger();

  const Settings& settings_;
  Logging& logging_;
};

}  // namespace ha::platform::local
