// vqadm ha firedrill / ha restore-after-firedrill: rehearse a failover on this
// secondary, and put it back into its former role afterwards.
#include <ostream>

#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"

namespace vqadm {
namespace {

using ha::handler::ZelvoHAHandler;

VQADM_COMMANDS("ha", "Cluster high-availability operations", [](CLI::App& family, CommandContext& context) {
  auto* drill = family.add_subcommand(
      "firedrill", "Rehearse a failover: save this secondary's role, then run it as a standalone active primary");
  drill->callback([&context] {
    context.action = [](std::ostream&, std::ostream& err) {
      return with_handler([](ZelvoHAHandler& h) { h.firedrill(); }, err);
    };
  });

  auto* restore = family.add_subcommand("restore-after-firedrill",
                                        "Rejoin the cluster in the role this node had before its fire drill");
  restore->callback([&context] {
    context.action = [](std::ostream&, std::ostream& err) {
      return with_handler([](ZelvoHAHandler& h) { h.restore_after_firedrill(); }, err);
    };
  });
});

}  // namespace
}  // namespace vqadm
