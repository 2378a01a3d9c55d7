// The join requests a new primary sends to the other nodes after a takeover.
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/cluster/cluster_functions.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/ssh_client.h"
#include "utilities/ha/platform/local/local_platform.h"

namespace ha::platform::local {

void ClusterFunctions::run_joincluster_api_on_other_cluster_nodes(const Value& other_nodes, bool interactive,
                                                                  const Value& takeover_payload) {
  if (!other_nodes.is_array()) throw PlatformError("the other nodes must be a list of node records");
  const Settings& s = lp_.settings();
  const Value self = s.consts.SELF_NODE_ID;
  const std::string primary = lp_.host().get_fqdn();
  if (!is_absent(takeover_payload)) logger()->debug("The takeover payload is not needed to ask nodes to join");

  int joined = 0, failed = 0, skipped = 0;
  auto report = [&](bool ok, const std::string& text) {
    if (ok)
      logger()->info("{}", text);
    else
      logger()->error("{}", text);
    if (!interactive) return;
    if (ok)
      lp_.console().print_note(text);
    else
      lp_.console().print_warning(text);
  };

  for (const Value& record : other_nodes) {
    const Value id = get_or_absent(record, "nodeId");
    if (equals(id, self)) continue;
    const Value name = get_or_absent(record, "nodeName");
    const Value status = get_or_absent(record, "status");
    const std::string shown = text_form(name);
    if (!name.is_string() || !is_host_or_address(name.get<std::string>())) {
      ++failed;
      report(false, "Node " + text_form(id) + " was not asked to join: its name " + shown +
                        " is not a host name to reach it by");
      continue;
    }
    const char* mode = equals(status, VQConstants::VQ_NODE_PASSIVE)  ? "--passive"
                       : equals(status, VQConstants::VQ_NODE_ACTIVE) ? "--active"
                                                                     : nullptr;
    if (mode == nullptr) {
      ++skipped;
      report(false, "Node " + shown + " was not asked to join: its status is " + text_form(status) +
                        ", neither active nor passive");
      continue;
    }
    if (s.SSH_KEY_FILE.empty()) {
      ++failed;
      report(false, "Node " + shown +
                        " was not asked to join: no SSH key (SSH_KEY_FILE) to fetch this node's "
                        "configuration with");
      continue;
    }
    // The node fetches this node's configuration over SSH itself, with the
    // appliance's key at the same path there.
    const SshTarget target = target_for_host(s, name.get<std::string>());
    CommandResult r;
    try {
      r = run_over_ssh(target, {s.VQADM_PROGRAM, "ha", "join", mode, "--name", shown, "--primary-node", primary,
                                "--primary-node-ssh-key", s.SSH_KEY_FILE, "--over-api"});
    } catch (const CommandTimedOut& e) {
      // A node whose join hangs holds up neither the others nor this node.
      ++failed;
      report(false, "Node " + shown + " could not join this node: " + e.what());
      continue;
    }
    if (r.code == 0) {
      ++joined;
      report(true, "Node " + shown + " joined this node as " + (mode[2] == 'a' ? "an " : "a ") + text_form(status) +
                       " secondary");
    } else {
      ++failed;
      report(false, "Node " + shown + " could not join this node (code " + std::to_string(r.code) +
                        "): " + ssh_failure(target, r));
    }
  }
  logger()->info("Join requests to the other nodes: {} joined, {} failed, {} left alone", joined, failed, skipped);
}

}  // namespace ha::platform::local
