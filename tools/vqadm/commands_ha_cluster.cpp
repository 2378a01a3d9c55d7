// vqadm ha add-command: queues a file-handler command for another node of the
// cluster (the joining node asks the primary to copy the common files to it):
//   vqadm ha add-command --async --handler-type file_handler
//       --command-type copy_common_files --nodeId PRIMARY_NODE --target-node-id ID
// The command goes into the cluster's command queue; the HA service of the
// node it is addressed to runs it.
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"
#include "utilities/ha/platform/local/cluster/cluster_functions.h"
#include "utilities/ha/platform/local/local_platform.h"

namespace vqadm {
namespace {

namespace local = ha::platform::local;

struct AddCommandArguments {
  bool async = false;
  std::string handler_type;
  std::string command_type;
  std::optional<std::string> node_id;
  std::optional<std::string> target_node_id;
};

int run_add_command(const AddCommandArguments& a, std::ostream& out, std::ostream& err) {
  return run_operation(
      [&] {
        auto lp = local::make_local_platform();
        local::ClusterCommand command;
        command.command_id = a.command_type;
        command.handler_type = a.handler_type;
        command.node_id = a.node_id;
        command.target_node_id = a.target_node_id;
        const long id = local::ClusterFunctions(*lp).queue_command(command);
        out << "Queued the command " << a.command_type << " as " << id << "\n";
      },
      err);
}

VQADM_COMMANDS("ha", "Cluster high-availability operations", [](CLI::App& family, CommandContext& context) {
  auto a = std::make_shared<AddCommandArguments>();
  auto* cmd = family.add_subcommand("add-command", "Queue a command for a node of the cluster");
  cmd->add_flag("--async", a->async, "Return once the command is queued (the addressed node runs it)");
  cmd->add_option("--handler-type", a->handler_type, "The handler of the command (file_handler)")->required();
  cmd->add_option("--command-type", a->command_type, "The command (copy_common_files)")->required();
  cmd->add_option("--nodeId", a->node_id, "The node that runs it, or PRIMARY_NODE (default: every other node)");
  cmd->add_option("--target-node-id", a->target_node_id, "The node the command is about");
  cmd->callback([&context, a] {
    if (!a->async)
      throw CLI::ValidationError("ha add-command",
                                 "commands are only queued: give --async (the addressed node runs it)");
    context.action = [a](std::ostream& out, std::ostream& err) { return run_add_command(*a, out, err); };
  });
});

}  // namespace
}  // namespace vqadm
