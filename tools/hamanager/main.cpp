// hamanager: the HA manager's command queue, as the appliance installs it at /bin/hamanager.
//   hamanager add-command --async --commandId ID --command "LINE" [--nodeId N]
// queues LINE under the command id ID for node N, or for every other node of
// the cluster without --nodeId. Only the cluster's known commands are taken
// (see cluster_command.h); the HA service of the addressed node runs them.
#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/cluster/cluster_functions.h"
#include "utilities/ha/platform/local/local_platform.h"

namespace local = ha::platform::local;

int main(int argc, char** argv) {
  CLI::App app{"hamanager: the cluster's HA command queue"};
  app.require_subcommand(1);
  bool async = false;
  std::string command_id, command_line;
  std::optional<std::string> node_id;
  auto* add = app.add_subcommand("add-command", "Queue a command for the nodes of the cluster");
  add->add_flag("--async", async, "Return once the command is queued (the addressed nodes run it)");
  add->add_option("--commandId", command_id, "The command's id (its kind)")->required();
  add->add_option("--command", command_line, "The command line")->required();
  add->add_option("--nodeId", node_id, "The node that runs it (default: every other node)");
  CLI11_PARSE(app, argc, argv);
  if (!async) {
    std::cerr << "hamanager: commands are only queued: give --async (the addressed nodes run them)\n";
    return 2;
  }
  try {
    auto lp = local::make_local_platform();
    local::ClusterCommand command;
    command.command_id = command_id;
    command.handler_type = local::kHaManagerHandler;
    command.command = command_line;
    command.node_id = node_id;
    const long id = local::ClusterFunctions(*lp).queue_command(command);
    std::cout << "Queued the command " << command_id << " as " << id << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "hamanager: error: " << e.what() << "\n";
    return 1;
  }
}
