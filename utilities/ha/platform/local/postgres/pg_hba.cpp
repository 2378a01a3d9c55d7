/*
 * Reads and rewrites the marked block of allow-list lines in a pg_hba.conf text, and turns a host
 * into the addresses such lines need. with_managed_rules writes two tagged lines per rule and
 * managed_rules recovers the rules from them, so the line layout, the tag and the field splitting
 * must change together. Resolving a host is separate from the text work and can ask the system's
 * resolver, so its answer may differ from one call to the next.
 */
#include "utilities/ha/platform/local/postgres/pg_hba.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "utilities/ha/platform/errors.h"

namespace ha::platform::local {

namespace {

// Written last on a line, because the host read back is the rest of the line after it. To
// PostgreSQL it is a comment; managed_rules skips block lines without it.
constexpr const char* kTag = "# zelvo-ha host=";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fields of a pg_hba line: blank-separated, double quotes group (a doubled quote is one), "#" ends the line.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  // `any` tells an empty quoted field from plain blanks: "" gives one empty field, two spaces give
  // none.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = any = true;
    } else if (c == '#') {
      break;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (any) out.push_back(field);
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  if (any) out.push_back(field);
  return out;
}

// A user name as a pg_hba field: quoted when it holds anything but plain characters.
std::string hba_name(const std::string& name) {
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
  // Bare, all and replication are keywords to PostgreSQL; quoted, they are ordinary names. An
  // empty name becomes "", so the later columns do not shift.
  if (plain && name != "all" && name != "replication") return name;
  std::string out = "\"";
  for (char c : name) out += (c == '"') ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// At least one blank follows even a text wider than its column, or two fields would run together.
std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

}  // namespace

std::vector<HbaRule> managed_rules(const std::string& hba_text) {
  std::vector<HbaRule> rules;
  bool inside = false;
  for (const std::string& line : lines_of(hba_text)) {
    if (line == HBA_BLOCK_BEGIN) {
      inside = true;
    } else if (line == HBA_BLOCK_END) {
      inside = false;
    } else if (inside) {
      auto tag = line.find(kTag);
      std::vector<std::string> f = fields(line);
      if (tag == std::string::npos || f.size() < 4) continue;
      HbaRule rule{line.substr(tag + std::strlen(kTag)), f[3]};
      // Each rule was written as an all line and a replication line with the same host and
      // address; the pair folds back into one rule here, in file order.
      if (std::find(rules.begin(), rules.end(), rule) == rules.end()) rules.push_back(rule);
    }
  }
  return rules;
}

std::string with_managed_rules(const std::string& hba_text, const std::vector<HbaRule>& rules,
                               const std::string& db_user) {
  std::string block;
  if (!rules.empty()) {
    block += std::string(HBA_BLOCK_BEGIN) + "\n";
    for (const HbaRule& r : rules) {
      // In PostgreSQL the database all does not cover replication connections, so they need a line
      // of their own, which is limited to `db_user`.
      for (const std::string& database : {std::string("all"), std::string("replication")}) {
        std::string user = database == "all" ? "all" : hba_name(db_user);
        block += pad("host", 8) + pad(database, 13) + pad(user, 10) + pad(r.address, 44) + pad("scram-sha-256", 16) +
                 kTag + r.host + "\n";
      }
    }
    block += std::string(HBA_BLOCK_END) + "\n";
  }
  std::string out;
  bool inside = false, placed = false;
  for (const std::string& line : lines_of(hba_text)) {
    if (line == HBA_BLOCK_BEGIN) {
      inside = true;
      // An existing block is replaced where it stands; a second one is dropped. With no rules
      // `block` is empty, so the old block just disappears.
      if (!placed) out += block;
      placed = true;
    } else if (line == HBA_BLOCK_END) {
      inside = false;
    } else if (!inside) {
      out += line + "\n";
    }
  }
  // PostgreSQL takes the first line that matches, hence a new block goes before the rest.
  if (!placed) out = block + out;
  return out;
}

std::vector<std::string> host_addresses(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return {host + "/32"};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    char text[INET6_ADDRSTRLEN];
    // Printed back from the binary form, so different spellings give one text: FD00:0::1 becomes
    // fd00::1/128.
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return {std::string(text) + "/128"};
  }
  bool name = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
  if (!name) throw PlatformError("'" + host + "' is neither a host name nor an address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) throw PlatformError("the host name " + host + " does not resolve: " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN];
    std::string cidr;
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
      cidr = std::string(text) + "/32";
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
      cidr = std::string(text) + "/128";
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), cidr) == out.end()) out.push_back(cidr);
  }
  freeaddrinfo(found);
  if (out.empty()) throw PlatformError("the host name " + host + " has no address");
  return out;
}

// Text without a slash comes back whole, since find then gives npos.
std::string address_of(const std::string& cidr) { return cidr.substr(0, cidr.find('/')); }

}  // namespace ha::platform::local
