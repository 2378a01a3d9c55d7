// vqadm "ha" commands of the join area.
#include <memory>
#include <string>

#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"

namespace vqadm {
namespace {

VQADM_COMMANDS("ha", "cluster high-availability operations", [](CLI::App& family, CommandContext& context) {
  auto* make_primary = family.add_subcommand("make-primary", "make this node the active primary of a cluster");
  auto name = std::make_shared<std::string>();
  make_primary->add_option("--name", *name, "the name under which this node is registered")->required();
  make_primary->callback([&context, name] {
    context.action = [name](std::ostream&, std::ostream& err) {
      return with_handler([&](ha::handler::ZelvoHAHandler& handler) { handler.configure_as_active_primary(*name); },
                          err);
    };
  });
});

}  // namespace
}  // namespace vqadm
