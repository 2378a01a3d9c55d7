#include "utilities/ha/platform/local/broker/broker_membership.h"

#include <ostream>
#include <vector>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/broker/broker.h"
#include "utilities/ha/platform/local/broker/broker_state.h"
#include "utilities/ha/platform/local/broker/rabbitmqctl.h"
#include "utilities/ha/platform/local/local_platform.h"

namespace ha::platform::local {

namespace {

constexpr const char* kNameRule = "a broker node name is name@host, of letters, digits, '_', '-' and '.'";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string text_at(const Value& section, const char* key) {
  const Value* v = find(section, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// The primary's broker node that a join-cluster configuration names.
std::string primary_node_of(const Value& section, const std::string& config_file) {
  if (const Value* name = find(section, NODENAME); name && !is_absent(*name)) {
    if (!name->is_string() || !is_broker_node_name(name->get<std::string>()))
      throw PlatformError(config_file + " names no broker node to join: " + std::string(NODENAME) + " " +
                          text_form(*name) + " is not one (" + kNameRule + ")");
    return name->get<std::string>();
  }
  std::string host = text_at(section, MQ_HOST_PRIMARY);
  if (host.empty()) host = text_at(section, MQ_HOST);
  const std::string node = "rabbit@" + host.substr(0, host.find('.'));
  if (host.empty() || !is_broker_node_name(node))
    throw PlatformError(config_file + " names no broker node to join (" + std::string(NODENAME) + ", " +
                        MQ_HOST_PRIMARY + " or " + MQ_HOST + ")");
  return node;
}

bool confirmed(Console& console, const std::string& warning) {
  return lower(console.take_yes_no_input(warning)) == "yes";
}

// Starts the broker application again after a failed step, so that the
// broker keeps serving; the step's own error is the one reported.
void restart_app_after_failure(Rabbitmqctl& ctl, spdlog::logger& log) {
  CommandResult r = ctl.run({"start_app"});
  if (r.code != 0) log.error("The local broker application could not be started again: {}", ctl_message(r));
}

}  // namespace

int join_broker_cluster(LocalPlatform& local, const std::string& config_file, std::ostream& out) {
  auto log = local.logging().get("ha.platform.mq");
  const Value config = local.conf().read_config_file(config_file);
  const Value* section = config.is_object() ? find(config, MQ_SECTION) : nullptr;
  if (!section || !section->is_object())
    throw PlatformError(config_file + " has no broker section (" + std::string(MQ_SECTION) + ")");
  const std::string primary = primary_node_of(*section, config_file);
  const std::string cookie = text_at(*section, ERLANG_COOKIE);
  if (!is_erlang_cookie(cookie))
    throw PlatformError(config_file + " gives no usable Erlang cookie (" + std::string(ERLANG_COOKIE) + ")");
  local.secrets().add(cookie);

  const Settings& settings = local.settings();
  ServiceManager& services = local.service_manager();
  if (read_erlang_cookie(settings) != cookie) {
    out << "Setting the broker cluster's Erlang cookie; the local broker restarts\n";
    log->info("Setting the Erlang cookie of the broker cluster of {}", primary);
    services.stop(kBrokerService);
    write_erlang_cookie(settings, cookie);
  }
  // Its own cluster state, which the join replaces, must not keep it from starting.
  const std::string aside = start_broker_afresh_if_stuck(services, settings, *log);
  if (!aside.empty())
    out << "The local broker did not start with its cluster state; that state is moved aside to " << aside
        << " and the broker joins afresh\n";

  Rabbitmqctl ctl(settings, local.logging());
  const std::string self = ctl.local_node_name();
  if (self == primary)
    throw PlatformError("this node's broker is " + primary + " itself; it cannot join its own cluster");

  out << "Joining the broker cluster of " << primary << "\n";
  log->info("The local broker {} joins the broker cluster of {}", self, primary);
  ctl.checked({"stop_app"}, "cannot stop the local broker application");
  try {
    ctl.reset();
    ctl.checked({"join_cluster", primary}, "cannot join the broker cluster of " + primary);
  } catch (...) {
    restart_app_after_failure(ctl, *log);
    throw;
  }
  ctl.checked({"start_app"}, "cannot start the local broker application");

  const ClusterStatus status = ctl.cluster_status();
  if (!status.is_running(primary) || !status.is_running(self))
    throw PlatformError("the broker cluster does not show " + primary + " and " + self +
                        " running after the join; running: " + joined(status.running));
  out << "The broker " << self << " is a member of the cluster of " << primary << "\n";
  log->info("The local broker {} joined the broker cluster of {}", self, primary);
  return 0;
}

int leave_broker_cluster(LocalPlatform& local, bool interactive, Console& console, std::ostream& out,
                         std::ostream& err) {
  auto log = local.logging().get("ha.platform.mq");
  local.service_manager().start(kBrokerService);
  Rabbitmqctl ctl(local.settings(), local.logging());
  // A broker that is in no cluster lists only itself.
  const std::vector<std::string> members = ctl.cluster_status().nodes;
  if (members.size() <= 1) {
    out << "This node's broker is in no cluster; there is nothing to leave\n";
    return 0;
  }
  if (interactive && !confirmed(console, "This node's broker leaves its cluster (" + joined(members) +
                                             ") and is reset: its queues and messages are lost.")) {
    err << "This node's broker stays in its cluster\n";
    return 1;
  }

  log->info("The local broker leaves its cluster ({})", joined(members));
  ctl.checked({"stop_app"}, "cannot stop the local broker application");
  bool alone = false;
  try {
    alone = ctl.reset();
  } catch (...) {
    restart_app_after_failure(ctl, *log);
    throw;
  }
  ctl.checked({"start_app"}, "cannot start the local broker application");

  const std::vector<std::string> left = ctl.cluster_status().nodes;
  if (left.size() > 1) throw PlatformError("this node's broker still lists the members " + joined(left));
  out << "This node's broker left its cluster\n";
  if (alone)
    out << "No other member was online: each of them must forget this node's broker (vqadm mq forget-node) when "
        << "it is back\n";
  log->info("The local broker left its cluster");
  return 0;
}

int forget_broker_node(LocalPlatform& local, const std::string& node, bool interactive, Console& console,
                       std::ostream& out, std::ostream& err) {
  if (!is_broker_node_name(node)) throw PlatformError("not a broker node name: " + node + " (" + kNameRule + ")");
  auto log = local.logging().get("ha.platform.mq");
  local.service_manager().start(kBrokerService);
  Rabbitmqctl ctl(local.settings(), local.logging());
  const std::string self = ctl.local_node_name();
  if (node == self)
    throw PlatformError("cannot forget this node's own broker " + self + "; it leaves with vqadm mq leave-cluster");
  const ClusterStatus status = ctl.cluster_status();
  if (!status.has(node)) {
    out << node << " is not a member of this node's broker cluster; there is nothing to forget\n";
    return 0;
  }
  if (status.is_running(node))
    throw PlatformError("the broker " + node + " still runs; stop its application there (rabbitmqctl stop_app) " +
                        "before it is forgotten");
  if (interactive &&
      !confirmed(console, "The broker " + node + " is removed from the cluster of " + self + " for good.")) {
    err << "The broker " << node << " stays a member of the cluster\n";
    return 1;
  }

  log->info("Forgetting the broker {} in the cluster of {}", node, self);
  ctl.checked({"forget_cluster_node", node}, "cannot forget the broker " + node);
  out << "The broker " << node << " is no longer a member of the cluster\n";
  log->info("Forgot the broker {}", node);
  return 0;
}

}  // namespace ha::platform::local
