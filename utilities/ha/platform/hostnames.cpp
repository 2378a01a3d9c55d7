#include "utilities/ha/platform/hostnames.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "utilities/ha/platform/errors.h"

namespace ha::platform {

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 253;

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return is_letter_or_digit(c) || c == '-'; });
}

// inet_pton wants a terminated text; an embedded NUL must not cut the item short.
template <int Family, std::size_t Size>
bool parses_as(std::string_view item) {
  if (item.empty() || item.find('\0') != std::string_view::npos) return false;
  std::string text(item);
  unsigned char buffer[Size];
  return inet_pton(Family, text.c_str(), buffer) == 1;
}

// How a refused item is shown: quoted, with every byte that is not printable
// ASCII escaped, so the message cannot carry terminal control sequences.
std::string shown(const std::string& item) {
  std::string out = "'";
  for (unsigned char c : item) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "'";
}

}  // namespace

bool is_host_name(std::string_view item) {
  if (item.empty() || item.size() > kMaxName) return false;
  std::size_t start = 0;
  std::string_view last;
  while (true) {
    std::size_t dot = item.find('.', start);
    std::string_view label = item.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_label(label)) return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name never ends in an all-numeric label: that is how dotted addresses
  // (valid or not, e.g. 999.1.1.1) are told from names.
  return !std::all_of(last.begin(), last.end(), is_digit);
}

bool is_ipv4_address(std::string_view item) { return parses_as<AF_INET, 4>(item); }
bool is_ipv6_address(std::string_view item) { return parses_as<AF_INET6, 16>(item); }

bool is_acceptable_host(std::string_view item) {
  return item.empty() || is_host_name(item) || is_ipv4_address(item) || is_ipv6_address(item);
}

std::vector<std::string> refused_hosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> refused;
  for (const auto& h : hosts)
    if (!is_acceptable_host(h) && std::find(refused.begin(), refused.end(), h) == refused.end()) refused.push_back(h);
  return refused;
}

void require_valid_hostnames(const std::vector<std::string>& hosts, Console& console) {
  auto refused = refused_hosts(hosts);
  if (refused.empty()) return;
  std::string names;
  for (const auto& r : refused) names += (names.empty() ? "" : ", ") + shown(r);
  console.print_error("The host list was refused: " + names + (refused.size() == 1 ? " is" : " are") +
                      " not a host name or an IPv4 or IPv6 address. Give host names or addresses separated "
                      "by commas, without blanks or other characters.");
  exit_process(1);
}

}  // namespace ha::platform
