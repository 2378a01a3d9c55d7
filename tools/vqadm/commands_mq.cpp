// vqadm mq: the broker (RabbitMQ) cluster membership of this node.
//   mq join-cluster --config-file F         joins the broker cluster F names
//   mq leave-cluster [--no-interaction]     leaves this node's broker cluster
//   mq forget-node --nodename N [--no-interaction]
//                                           removes N from this node's cluster
// They work on this node's own broker, so they run on the local platform of
// the node's settings. Exit status 0 on success, non-zero with the reason.
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"
#include "utilities/ha/platform/local/broker/broker_membership.h"
#include "utilities/ha/platform/local/host/console.h"
#include "utilities/ha/platform/local/local_platform.h"

namespace vqadm {
namespace {

namespace local = ha::platform::local;

using MqOperation =
    std::function<int(local::LocalPlatform&, local::LocalConsole&, std::ostream& out, std::ostream& err)>;

// Merges two sources into one exit status: run_operation's when the operation threw, else the
// number the operation returned. An operation returning 3 leaves failed at 0 and gives 3; one that
// throws a std::exception gives 1. A ProcessExit with status 0 gives 0, since status was never
// assigned.
int run_mq(const MqOperation& operation, std::ostream& out, std::ostream& err) {
  int status = 0;
  int failed = run_operation(
      [&] {
        // Built inside the lambda so that a platform that cannot be made also ends as an error
        // line and a status. It bypasses the installed provider, which takes the operation lock:
        // the handler starts these commands as child processes in the middle of its own operation.
        auto platform = local::make_local_platform();
        local::LocalConsole console(platform->logging(), std::cin, out, err);
        status = operation(*platform, console, out, err);
      },
      err);
  return failed != 0 ? failed : status;
}

// The flag is bound to the bool by reference, so the caller must keep the returned pointer in its
// callback until the action has run.
std::shared_ptr<bool> add_no_interaction(CLI::App* cmd) {
  auto no_interaction = std::make_shared<bool>(false);
  cmd->add_flag("--no-interaction", *no_interaction, "Do not ask for confirmation");
  return no_interaction;
}

// The handler's join_mq_cluster runs this command by name and takes a non-zero status as a failed
// join, so the command and option spellings must stay in step with it.
void add_join_cluster(CLI::App& family, CommandContext& context) {
  auto* cmd =
      family.add_subcommand("join-cluster", "Join this node's broker to the broker cluster a configuration names");
  auto file = std::make_shared<std::string>();
  cmd->add_option("--config-file", *file, "The configuration of the primary (its broker section)")->required();
  cmd->callback([&context, file] {
    context.action = [file](std::ostream& out, std::ostream& err) {
      // The reference captures hold because run_mq calls the operation before it returns.
      return run_mq([&](local::LocalPlatform& p, local::LocalConsole&, std::ostream& o,
                        std::ostream&) { return local::join_broker_cluster(p, *file, o); },
                    out, err);
    };
  });
}

void add_leave_cluster(CLI::App& family, CommandContext& context) {
  auto* cmd = family.add_subcommand("leave-cluster", "Take this node's broker out of its cluster");
  auto no_interaction = add_no_interaction(cmd);
  cmd->callback([&context, no_interaction] {
    context.action = [no_interaction](std::ostream& out, std::ostream& err) {
      // Read when the action runs; while the command is being declared the flag is still false.
      const bool interactive = !*no_interaction;
      return run_mq([&](local::LocalPlatform& p, local::LocalConsole& c, std::ostream& o,
                        std::ostream& e) { return local::leave_broker_cluster(p, interactive, c, o, e); },
                    out, err);
    };
  });
}

// The takeover of a node that is not passive, fire drills aside, reaches this for the other nodes
// that are not passive, naming them rabbit@ plus the node name.
void add_forget_node(CLI::App& family, CommandContext& context) {
  auto* cmd = family.add_subcommand("forget-node", "Remove another broker node from this node's broker cluster");
  auto node = std::make_shared<std::string>();
  cmd->add_option("--nodename", *node, "The broker node name, name@host")->required();
  auto no_interaction = add_no_interaction(cmd);
  cmd->callback([&context, node, no_interaction] {
    context.action = [node, no_interaction](std::ostream& out, std::ostream& err) {
      const bool interactive = !*no_interaction;
      return run_mq([&](local::LocalPlatform& p, local::LocalConsole& c, std::ostream& o,
                        std::ostream& e) { return local::forget_broker_node(p, *node, interactive, c, o, e); },
                    out, err);
    };
  });
}

}  // namespace

VQADM_COMMANDS("mq", "The broker (RabbitMQ) cluster membership of this node",
               [](CLI::App& family, CommandContext& context) {
                 add_join_cluster(family, context);
                 add_leave_cluster(family, context);
                 add_forget_node(family, context);
               });

}  // namespace vqadm
