// vqadm ha leave: takes this node out of its cluster.
#include <memory>
#include <ostream>

#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"

namespace vqadm {
namespace {

VQADM_COMMANDS("ha", "Cluster high-availability operations", [](CLI::App& family, CommandContext& context) {
  auto* leave = family.add_subcommand("leave", "Leave the cluster and run this node as a standalone primary");
  // The flag is written during parsing but read when the action runs, after this lambda has
  // returned, hence the shared ownership.
  auto no_interaction = std::make_shared<bool>(false);
  leave->add_flag("--no-interaction", *no_interaction, "Leave without asking for confirmation");
  leave->callback([&context, no_interaction] {
    context.action = [no_interaction](std::ostream&, std::ostream& err) {
      // The option is phrased negatively and the handler's parameter positively: without
      // --no-interaction the flag stays false and interactive becomes true, so asking is the
      // default.
      const bool interactive = !*no_interaction;
      return with_handler(
          [interactive](ha::handler::ZelvoHAHandler& handler) { handler.leavecluster({.interactive = interactive}); },
          err);
    };
  });
});

}  // namespace
}  // namespace vqadm
