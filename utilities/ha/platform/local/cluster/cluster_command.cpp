#include "utilities/ha/platform/local/cluster/cluster_command.h"

#include <algorithm>
#include <cstring>

#include "utilities/ha/platform/hostnames.h"
#include "utilities/ha/platform/local/host/command.h"

namespace ha::platform::local {

namespace {

// Nothing of a queued line is ever read by a shell; a line that holds what a
// shell would act on was not written for a known command, so it is refused
// rather than cleaned.
constexpr const char* kShellText = ";&|$`<>(){}[]*?~#!\\\n\r\t";

std::vector<std::string> split_items(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    auto comma = list.find(',', start);
    items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

std::vector<std::string> words_of(const ClusterCommand& c) {
  if (c.command.find_first_of(kShellText) != std::string::npos)
    throw CommandRefused("the command line of " + c.command_id + " holds shell text: " + c.command);
  try {
    return split_command_line(c.command);
  } catch (const PlatformError& e) {
    throw CommandRefused(e.what());
  }
}

void check_addressing(const ClusterCommand& c) {
  if (c.node_id && *c.node_id != kPrimaryNode && !is_node_id(*c.node_id))
    throw CommandRefused("not a node id to address a command to: " + *c.node_id);
  if (c.target_node_id && !is_node_id(*c.target_node_id))
    throw CommandRefused("not a node id to target: " + *c.target_node_id);
  if (!is_node_id(c.source_node_id)) throw CommandRefused("not a node id to queue a command from: " + c.source_node_id);
  if (!c.source_host.empty() && !is_host_name(c.source_host) && !is_ipv4_address(c.source_host) &&
      !is_ipv6_address(c.source_host))
    throw CommandRefused("not a host name of the queueing node: " + c.source_host);
}

}  // namespace

bool is_node_id(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  for (char ch : text)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' ||
          ch == '-'))
      return false;
  return true;
}

CommandPlan check_command(const ClusterCommand& c, const Constants& consts) {
  check_addressing(c);
  if (c.handler_type == kFileHandler) {
    if (c.command_id != kCopyCommonFiles) throw CommandRefused("unknown file-handler command type: " + c.command_id);
    if (!c.command.empty()) throw CommandRefused("copy_common_files takes no command line: " + c.command);
    if (!c.target_node_id) throw CommandRefused("copy_common_files needs a target node");
    return {CommandKind::CopyCommonFiles, ""};
  }
  if (c.handler_type != kClusterHandler && c.handler_type != kHaManagerHandler)
    throw CommandRefused("unknown command handler: " + c.handler_type);
  if (c.target_node_id) throw CommandRefused(c.command_id + " takes no target node");

  if (c.command_id == kAllowListCommand) {
    const auto words = words_of(c);
    const std::vector<std::string> head = {"vqadm", "ha", "allowlist", "--nodes"};
    if (words.size() < head.size() || words.size() > head.size() + 1 ||
        !std::equal(head.begin(), head.end(), words.begin()))
      throw CommandRefused("not an allow-list command line (vqadm ha allowlist --nodes HOSTS): " + c.command);
    const std::string hosts = words.size() == head.size() ? "" : words.back();
    const auto refused = refused_hosts(split_items(hosts));
    if (!refused.empty())
      throw CommandRefused("the allow-list holds what is not a host name or address: " + refused[0]);
    return {CommandKind::AllowList, hosts};
  }
  if (c.command_id == consts.COMMAND_ID_REFRESH_CONFIG) {
    const auto words = words_of(c);
    // The refresh is announced with a no-op echo; anything else under its id is not ours.
    const bool no_op = !words.empty() && words[0] == "echo" &&
                       std::all_of(words.begin() + 1, words.end(), [](const std::string& w) { return w.empty(); });
    if (!no_op) throw CommandRefused("the configuration refresh carries no command but the no-op echo: " + c.command);
    return {CommandKind::NoOp, ""};
  }
  throw CommandRefused("unknown command type: " + c.command_id);
}

std::vector<std::string> allow_list_argv(const std::string& vqadm_program, const std::string& hosts) {
  std::vector<std::string> argv = {vqadm_program, "ha", "allowlist", "--nodes"};
  if (!hosts.empty()) argv.push_back(hosts);
  return argv;
}

}  // namespace ha::platform::local
