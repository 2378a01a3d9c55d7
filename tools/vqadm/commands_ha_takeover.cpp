// vqadm ha takeover: this node takes over as the cluster's active primary.
#include <memory>

#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"

namespace vqadm {
namespace {

VQADM_COMMANDS("ha", "Cluster high-availability operations", [](CLI::App& family, CommandContext& context) {
  auto* takeover = family.add_subcommand("takeover", "Make this node the cluster's active primary (failover)");
  // CLI11 writes the flag through this reference while parsing, after this function has returned,
  // so the bool lives on the heap and the callback's copy of the pointer keeps it alive.
  auto no_interaction = std::make_shared<bool>(false);
  takeover->add_flag("--no-interaction", *no_interaction,
                     "ask nothing: no confirmation, no lag question, and the other nodes are asked to re-join");
  takeover->callback([&context, no_interaction] {
    const bool interactive = !*no_interaction;
    // Parsing only stores the action; the takeover starts when the action is called, and its
    // result is with_handler's exit status.
    context.action = [interactive](std::ostream&, std::ostream& err) {
      return with_handler(
          [interactive](ha::handler::ZelvoHAHandler& handler) {
            handler.takeover_as_active_primary({.interactive = interactive});
          },
          err);
    };
  });
});

}  // namespace
}  // namespace vqadm
