// Strict validation of host lists that are allow-listed on this node and
// forwarded, as part of a command line, to the other nodes of the cluster.
//
// An item passes when it is a host name (dot-separated RFC 1123 labels), an
// IPv4 address in dotted-decimal form, an IPv6 address, or the empty text
// (an empty item of a comma-separated list). Everything else is refused, so
// no blank, quote, shell metacharacter or leading dash can reach a command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utilities/ha/platform/common.h"

namespace ha::platform {

bool is_host_name(std::string_view item);
bool is_ipv4_address(std::string_view item);
bool is_ipv6_address(std::string_view item);
// A host name, an address or the empty item.
bool is_acceptable_host(std::string_view item);

// The refused items, in the order given (each once).
std::vector<std::string> refused_hosts(const std::vector<std::string>& hosts);

// Returns when every item is acceptable; otherwise shows the operator one
// error naming the refused items and ends the process with exit status 1.
void require_valid_hostnames(const std::vector<std::string>& hosts, Console& console);

}  // namespace ha::platform
