/*
 * Keeps an nftables table that drops TCP traffic to gated ports unless it comes from an allowed
 * address or from the node itself. The state lives in two JSON lists in FIREWALL_DIR, and the
 * ruleset text is rendered anew from them at each change. open() reads both lists, adds the new
 * hosts and ports, merges the ranges, and passes a candidate file to nft. The ruleset file and the
 * lists are replaced only once nft has accepted the candidate. Addresses and ranges are validated
 * when read back and again when rendered, because they are pasted into the ruleset as text.
 */
#include "utilities/ha/platform/local/host/firewall.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/hostnames.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/files.h"
#include "utilities/ha/platform/local/host/host.h"

namespace ha::platform::local {

namespace {

// Reports the whole value as the caller gave it, not just the word that failed, so a bad item in
// "80,x" is shown in its context.
[[noreturn]] void bad_port(const Value& port) {
  throw PlatformError("not a port or a range of ports: " + text_form(port));
}

int port_of(const std::string& digits, const Value& whole) {
  // Five digits at most keep stoi within int, and the digit test refuses signs and blanks. A value
  // such as 99999 gets through here and fails the range check below.
  if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) bad_port(whole);
  int n = std::stoi(digits);
  if (n < 1 || n > 65535) bad_port(whole);
  return n;
}

// The address in the form inet_ntop prints, or empty when `text` is not one
// of that family: what reaches the ruleset is only ever inet_ntop's output.
std::string canonical_address(const std::string& family, const std::string& text) {
  const int af = family == "ip" ? AF_INET : family == "ip6" ? AF_INET6 : -1;
  if (af < 0) return "";
  // Sized for IPv6; the four bytes of an IPv4 address fit as well.
  unsigned char buffer[sizeof(struct in6_addr)];
  if (::inet_pton(af, text.c_str(), buffer) != 1) return "";
  char printed[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(af, buffer, printed, sizeof printed)) return "";
  // May differ from the input: an IPv6 address written in capitals comes back in lower case.
  // Callers compare the two and refuse an entry that is not already in this form.
  return printed;
}

std::string port_text(const PortRange& r) {
  // A single port is written plainly, "80", and a range as "8000-8010", the notation nft reads.
  return r.first == r.last ? std::to_string(r.first) : std::to_string(r.first) + "-" + std::to_string(r.last);
}

bool valid_range(const PortRange& r) { return r.first >= 1 && r.last <= 65535 && r.first <= r.last; }

void render_elements(std::ostringstream& out, const std::vector<std::string>& elements) {
  // With no elements the block is left out, and the set is declared empty.
  if (elements.empty()) return;
  out << "\t\telements = {\n";
  for (std::size_t i = 0; i < elements.size(); ++i)
    out << "\t\t\t" << elements[i] << (i + 1 < elements.size() ? ",\n" : "\n");
  out << "\t\t}\n";
}

// Each element joins an address to a port or a range, in the order the set's type and the chain's
// lookup "saddr . tcp dport" use. Changing one of these orders means changing all three. The
// interval flag is what allows ranges as elements.
void render_set(std::ostringstream& out, const std::string& family, const std::set<FirewallEntry>& entries) {
  out << "\tset allowed_" << family << " {\n"
      << "\t\ttype " << (family == "ip" ? "ipv4_addr" : "ipv6_addr") << " . inet_service\n"
      << "\t\tflags interval\n";
  std::vector<std::string> elements;
  for (const auto& e : entries)
    if (e.family == family) elements.push_back(e.address + " . " + port_text(e.ports));
  render_elements(out, elements);
  out << "\t}\n";
}

void render_gated_set(std::ostringstream& out, const std::set<PortRange>& gated) {
  out << "\tset gated_ports {\n"
      << "\t\ttype inet_service\n"
      << "\t\tflags interval\n";
  std::vector<std::string> elements;
  for (const auto& r : gated) elements.push_back(port_text(r));
  render_elements(out, elements);
  out << "\t}\n";
}

// A list kept in FIREWALL_DIR: empty when the file is missing, `damaged` when
// it is no JSON list.
Value kept_list(const std::string& path, const std::string& damaged) {
  // A missing file is the normal state before the first open(). An empty file is different: it
  // does not parse and counts as damaged.
  if (!std::filesystem::exists(path)) return Value::array();
  Value doc;
  try {
    doc = Value::parse(read_file(path));
  } catch (const Value::exception&) {
    // Stops rather than starting from an empty list, which would make the next open() write a
    // table without the hosts admitted earlier.
    throw PlatformError(damaged);
  }
  if (!doc.is_array()) throw PlatformError(damaged);
  return doc;
}

std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\t') ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // Caps nft's output, which can run over many lines, so that the exception message stays
  // readable.
  return out.size() > 600 ? out.substr(0, 600) + "..." : out;
}

}  // namespace

// Accepts an integer, or a string of ports and ranges parted by commas or blanks. "80, 8000-8010"
// gives {80,80} and {8000,8010}. The result keeps the order of the input and may hold overlaps;
// merged() deals with those later.
std::vector<PortRange> parse_ports(const Value& port) {
  if (port.is_number_integer()) {
    const auto n = port.get<std::int64_t>();
    if (n < 1 || n > 65535) bad_port(port);
    return {{static_cast<int>(n), static_cast<int>(n)}};
  }
  if (!port.is_string()) bad_port(port);
  std::string text = port.get<std::string>();
  std::replace(text.begin(), text.end(), ',', ' ');
  std::istringstream words(text);
  std::vector<PortRange> out;
  for (std::string word; words >> word;) {
    auto dash = word.find('-');
    // The split is at the first dash, and port_of refuses what is left over: "1-2-3" fails on
    // "2-3". In "8000 - 8010" the lone dash is a word of its own with no digits around it, so
    // blanks inside a range are refused too.
    PortRange r;
    if (dash == std::string::npos) {
      r.first = r.last = port_of(word, port);
    } else {
      r.first = port_of(word.substr(0, dash), port);
      r.last = port_of(word.substr(dash + 1), port);
    }
    if (r.first > r.last) bad_port(port);
    out.push_back(r);
  }
  // A string of nothing but blanks and commas holds no word, and is an error rather than an empty
  // list.
  if (out.empty()) bad_port(port);
  return out;
}

std::vector<std::pair<std::string, std::string>> resolve_host(const std::string& host) {
  if (host.empty() || !is_acceptable_host(host)) throw PlatformError("not a host name or address: " + host);
  struct addrinfo hints {};
  // Asks for both families, since a host may reach the node over either one, and each has its own
  // set in the table.
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) throw PlatformError("cannot resolve the host " + host + ": " + ::gai_strerror(rc));
  // The set drops repeated addresses and gives the result a fixed order.
  std::set<std::pair<std::string, std::string>> addresses;
  for (const struct addrinfo* ai = found; ai; ai = ai->ai_next) {
    char printed[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET &&
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, printed, sizeof printed))
      addresses.emplace("ip", printed);
    else if (ai->ai_family == AF_INET6 &&
             ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, printed,
                         sizeof printed))
      addresses.emplace("ip6", printed);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) throw PlatformError("the host " + host + " has no IPv4 or IPv6 address");
  return {addresses.begin(), addresses.end()};
}

// Joins ranges that overlap or touch: 80-90, 91-95 and 100 become 80-95 and 100. Interval sets in
// nft can refuse overlapping elements, so the ranges pass through here before they are rendered.
std::set<PortRange> merged(const std::set<PortRange>& ranges) {
  std::set<PortRange> out;
  std::optional<PortRange> current;
  for (const auto& r : ranges) {  // in order of their first port
    // The + 1 joins direct neighbours: 91 follows 90 with no port between them.
    if (current && r.first <= current->last + 1) {
      // A range may lie inside the current one: after 80-100 comes 85-90, and the end must stay at
      // 100.
      current->last = std::max(current->last, r.last);
      continue;
    }
    if (current) out.insert(*current);
    current = r;
  }
  // The last range is still pending when the loop ends; an empty input has none.
  if (current) out.insert(*current);
  return out;
}

// Ranges are joined within one family and address only. Joining across addresses would admit a
// host to ports that were opened for another.
std::set<FirewallEntry> merged(const std::set<FirewallEntry>& entries) {
  std::map<std::pair<std::string, std::string>, std::set<PortRange>> by_address;
  for (const auto& e : entries) by_address[{e.family, e.address}].insert(e.ports);
  std::set<FirewallEntry> out;
  for (const auto& [address, ranges] : by_address)
    for (const auto& r : merged(ranges)) out.insert({address.first, address.second, r});
  return out;
}

std::string render_ruleset(const std::set<FirewallEntry>& entries, const std::set<PortRange>& gated) {
  // The last check before the text is built. An address equal to its canonical form cannot carry
  // nft syntax into the ruleset, which nft goes on to execute.
  for (const auto& e : entries)
    if (canonical_address(e.family, e.address) != e.address || !valid_range(e.ports))
      throw PlatformError("refusing a malformed firewall entry for " + e.address);
  for (const auto& r : gated)
    if (!valid_range(r)) throw PlatformError("refusing a malformed gated port range " + port_text(r));
  std::ostringstream out;
  // nft fails when told to delete a table that does not exist, so the table is first declared
  // empty, then deleted, then defined in full. nft loads a file as one transaction, so no moment
  // passes with the old table gone and the new one not yet there.
  out << "# The gate of this node's cluster ports, and the hosts allowed through it: written by the HA\n"
      << "# platform, which replaces the whole table at every change.\n"
      << "table inet " << kFirewallTable << "\n"
      << "delete table inet " << kFirewallTable << "\n"
      << "table inet " << kFirewallTable << " {\n";
  render_set(out, "ip", entries);
  render_set(out, "ip6", entries);
  render_gated_set(out, gated);
  // The node always reaches its own services, over loopback and over its own
  // addresses; allow-listed hosts reach the ports they were admitted to;
  // everyone else is dropped at every gated port.
  out << "\tchain input {\n"
      << "\t\ttype filter hook input priority filter; policy accept;\n"
      << "\t\tiif \"lo\" accept\n"
      << "\t\tfib saddr type local accept\n"
      << "\t\tip saddr . tcp dport @allowed_ip accept\n"
      << "\t\tip6 saddr . tcp dport @allowed_ip6 accept\n"
      << "\t\ttcp dport @gated_ports drop\n"
      << "\t}\n"
      << "}\n";
  return out.str();
}

Firewall::Firewall(const Settings& settings, Logging& logging) : settings_(settings), logging_(logging) {}

std::shared_ptr<spdlog::logger> Firewall::logger() { return logging_.get("ha.platform.firewall"); }

// Output only: this file is rendered from the two JSON lists and is not read back here. An edit
// made to it by hand is lost at the next open().
std::string Firewall::ruleset_file() const { return settings_.FIREWALL_DIR + "/" + kFirewallTable + ".nft"; }
std::string Firewall::entries_file() const { return settings_.FIREWALL_DIR + "/allowed.json"; }
std::string Firewall::gated_ports_file() const { return settings_.FIREWALL_DIR + "/gated_ports.json"; }

std::set<FirewallEntry> Firewall::entries() const {
  std::set<FirewallEntry> out;
  const std::string path = entries_file();
  const std::string damaged = "the kept firewall entries in " + path + " are damaged";
  for (const auto& item : kept_list(path, damaged)) {
    // A missing key yields null from value(), which fails the type test just as a wrong type does,
    // so the operator[] reads below find what they expect.
    if (!item.is_object() || !item.value("family", Value()).is_string() ||
        !item.value("address", Value()).is_string() || !item.value("first", Value()).is_number_integer() ||
        !item.value("last", Value()).is_number_integer())
      throw PlatformError(damaged);
    FirewallEntry e{item["family"].get<std::string>(),
                    item["address"].get<std::string>(),
                    {item["first"].get<int>(), item["last"].get<int>()}};
    // The list is held to the rule render_ruleset enforces, so an altered file is reported by its
    // path instead of as a malformed entry later on.
    if (canonical_address(e.family, e.address) != e.address || !valid_range(e.ports)) throw PlatformError(damaged);
    out.insert(e);
  }
  return out;
}

// Combines the ports of the allowed entries with the kept list. A port that some host was admitted
// to is therefore gated even if the second file is missing.
std::set<PortRange> Firewall::gated_ports() const {
  std::set<PortRange> out;
  for (const auto& e : entries()) out.insert(e.ports);
  const std::string path = gated_ports_file();
  const std::string damaged = "the kept gated ports in " + path + " are damaged";
  for (const auto& item : kept_list(path, damaged)) {
    if (!item.is_object() || !item.value("first", Value()).is_number_integer() ||
        !item.value("last", Value()).is_number_integer())
      throw PlatformError(damaged);
    PortRange r{item["first"].get<int>(), item["last"].get<int>()};
    if (!valid_range(r)) throw PlatformError(damaged);
    out.insert(r);
  }
  return merged(out);
}

// Only ever adds: hosts and ports from earlier calls stay. With no hosts given the ports still
// become gated, which shuts out everyone but the node itself and hosts admitted before.
FirewallOutcome Firewall::open(const std::vector<std::string>& hosts, const Value& ports) {
  if (!ports.is_array()) throw PlatformError("the firewall ports must be a list, not " + text_form(ports));
  std::vector<PortRange> ranges;
  for (const auto& port : ports) {
    if (is_absent(port)) continue;
    for (const auto& r : parse_ports(port)) ranges.push_back(r);
  }
  // nft gets the whole table each time, so the earlier entries must be loaded first; those left
  // out would lose their access.
  std::set<FirewallEntry> all = entries();
  std::set<PortRange> gated = gated_ports();
  gated.insert(ranges.begin(), ranges.end());
  gated = merged(gated);
  std::size_t host_count = 0;
  for (const auto& host : hosts) {
    // Empty names are skipped and not counted. A name that does not resolve throws here, before
    // anything has been written.
    if (host.empty()) continue;
    ++host_count;
    // Every address of the host is paired with every range: two addresses and the ports 80 and
    // 8000-8010 give four entries.
    for (const auto& [family, address] : resolve_host(host))
      for (const auto& r : ranges) all.insert({family, address, r});
  }
  all = merged(all);

  // write_private_file needs the folder to exist already.
  make_dirs(settings_.FIREWALL_DIR, 0700);
  // A separate name keeps the last accepted ruleset in place until nft has judged the new one.
  const std::string candidate = ruleset_file() + ".new";
  write_private_file(candidate, render_ruleset(all, gated));
  const bool apply = settings_.FIREWALL_APPLY;
  Command nft;
  // nft -c hands the table to the kernel and aborts the transaction; until
  // then other readers can see it. In a network namespace of its own the check
  // leaves the machine's firewall untouched even for that moment.
  nft.argv = apply ? std::vector<std::string>{"nft", "-f", candidate}
                   : std::vector<std::string>{"unshare", "--net", "--", "nft", "-c", "-f", candidate};
  logger()->debug("Running: {}", quote_command_line(nft.argv));
  CommandResult r = run_command(nft).result;
  // A refusal removes the candidate and leaves the ruleset file and both lists as they were, so a
  // later call starts again from the last accepted state.
  if (r.code != 0) {
    remove_file_if_exists(candidate);
    throw PlatformError("nft refused the firewall table " + std::string(kFirewallTable) + " (code " +
                        std::to_string(r.code) + "): " + one_line(r.err.empty() ? r.out : r.err));
  }
  if (::rename(candidate.c_str(), ruleset_file().c_str()) != 0)
    throw PlatformError(errno_message("cannot replace " + ruleset_file(), errno));

  // Written only after nft's approval, with the key names entries() looks for; renaming a key on
  // one side alone would make the kept file count as damaged.
  Value kept = Value::array();
  for (const auto& e : all)
    kept.push_back({{"family", e.family}, {"address", e.address}, {"first", e.ports.first}, {"last", e.ports.last}});
  write_private_file(entries_file(), kept.dump(1) + "\n");
  // Kept on its own because a port gated without an admitted host appears in no entry and would
  // otherwise be forgotten.
  Value kept_ports = Value::array();
  for (const auto& r : gated) kept_ports.push_back({{"first", r.first}, {"last", r.last}});
  write_private_file(gated_ports_file(), kept_ports.dump(1) + "\n");

  if (apply) {
    logger()->info(
        "Applied the firewall table inet {} with nft -f {}: {} hosts and {} port ranges added, {} entries, {} gated "
        "port ranges",
        kFirewallTable, ruleset_file(), host_count, ranges.size(), all.size(), gated.size());
    // The outcome tells the caller whether the kernel now enforces the table or nft has merely
    // checked it; the files are updated in both cases.
    return FirewallOutcome::applied;
  }
  logger()->info(
      "Checked the firewall table inet {} with nft -c only, in a network namespace of its own, not applied: this "
      "node shares the machine's network (FIREWALL_APPLY is off); {} hosts and {} port ranges added, {} entries, "
      "{} gated port ranges, in {}",
      kFirewallTable, host_count, ranges.size(), all.size(), gated.size(), ruleset_file());
  return FirewallOutcome::checked_only;
}

}  // namespace ha::platform::local
