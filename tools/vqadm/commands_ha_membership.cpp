// vqadm ha suspend, resume and forget-node: suspending and resuming this
// node's membership, and removing another node from the primary.
#include <memory>
#include <ostream>
#include <string>

#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"

namespace vqadm {
namespace {

using ha::handler::ZelvoHAHandler;

// Each of these asks its question unless told not to.
std::shared_ptr<bool> add_no_interaction(CLI::App* cmd, const char* description) {
  // CLI11 keeps a reference to this bool and writes it during parsing, so it must outlive the
  // caller's function. The caller has to capture the returned pointer in its callback; if it were
  // dropped, the flag would write to freed memory.
  auto no_interaction = std::make_shared<bool>(false);
  cmd->add_flag("--no-interaction", *no_interaction, description);
  return no_interaction;
}

void add_suspend(CLI::App& family, CommandContext& context) {
  auto* cmd =
      family.add_subcommand("suspend", "Suspend this node's cluster membership; it runs standalone until resumed");
  auto no_interaction = add_no_interaction(cmd, "Suspend without asking for confirmation");
  cmd->callback([&context, no_interaction] {
    context.action = [no_interaction](std::ostream&, std::ostream& err) {
      // Read when the action runs, not when the command is registered: at registration nothing has
      // been parsed yet and the flag would still be false.
      const bool interactive = !*no_interaction;
      return with_handler([interactive](ZelvoHAHandler& h) { h.suspend_cluster(interactive); }, err);
    };
  });
}

void add_resume(CLI::App& family, CommandContext& context) {
  auto* cmd = family.add_subcommand("resume", "Resume this node's suspended cluster membership in its former role");
  auto no_interaction = add_no_interaction(cmd, "Resume without asking for confirmation");
  cmd->callback([&context, no_interaction] {
    context.action = [no_interaction](std::ostream&, std::ostream& err) {
      const bool interactive = !*no_interaction;
      return with_handler([interactive](ZelvoHAHandler& h) { h.resume_cluster(interactive); }, err);
    };
  });
}

void add_forget_node(CLI::App& family, CommandContext& context) {
  auto* cmd = family.add_subcommand("forget-node", "Remove another node from the cluster for good (on the primary)");
  // Held by the callback and the action for the same reason as the flag: the option stores into it
  // after this function has returned.
  auto node_id = std::make_shared<std::string>();
  cmd->add_option("--node-id", *node_id, "The id of the node to remove")->required();
  auto no_interaction = add_no_interaction(cmd, "Remove without asking for confirmation");
  cmd->callback([&context, node_id, no_interaction] {
    context.action = [node_id, no_interaction](std::ostream&, std::ostream& err) {
      // The operation has no default here: the command always says whether to ask.
      const bool interactive = !*no_interaction;
      // The id is passed on as text, just as it was typed: --node-id 3 gives the string "3", not a
      // number.
      return with_handler([&](ZelvoHAHandler& h) { h.forgetnode(ha::platform::Value(*node_id), interactive); }, err);
    };
  });
}

}  // namespace

// Joins the "ha" family that other source files also register. The three functions run each time
// main_with builds its command line, and the context they are given belongs to that call.
VQADM_COMMANDS("ha", "Cluster high-availability operations", [](CLI::App& family, CommandContext& context) {
  add_suspend(family, context);
  add_resume(family, context);
  add_forget_node(family, context);
});

}  // namespace vqadm
