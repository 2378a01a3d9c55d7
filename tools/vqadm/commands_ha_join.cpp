// vqadm "ha" commands of the join area: make-primary and join.
#include <memory>
#include <optional>
#include <string>

#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"

namespace vqadm {
namespace {

using ha::handler::ZelvoHAHandler;
using ha::platform::Value;
using ha::platform::VQConstants;

void add_make_primary(CLI::App& family, CommandContext& context) {
  auto* make_primary = family.add_subcommand("make-primary", "Make this node the active primary of a cluster");
  // Parsing writes the name through this pointer and the action reads it later, when this function
  // has long returned; the copies held by the lambdas keep the string alive.
  auto name = std::make_shared<std::string>();
  make_primary->add_option("--name", *name, "The name under which this node is registered: its host name")->required();
  make_primary->callback([&context, name] {
    context.action = [name](std::ostream&, std::ostream& err) {
      // A refused name ends the command with status 1 before with_handler is entered, so the
      // handler never sees it.
      if (int refused = check_node_name(*name, err)) return refused;
      return with_handler([&](ZelvoHAHandler& handler) { handler.configure_as_active_primary(*name); }, err);
    };
  });
}

// Filled while parsing and shared with the action that runs afterwards. The optional members keep
// "not given" apart from "given but empty", which the source checks in add_join depend on.
struct JoinArguments {
  bool passive = false;
  bool active = false;
  std::string name;
  std::optional<std::string> config_file;
  std::optional<std::string> primary_node;
  std::optional<std::string> primary_node_ssh_key;
  bool fetch_fresh_backup = false;
  bool over_api = false;
};

// Turns an option that was not given into a default-constructed Value instead of an empty text, so
// the handler can still tell the two apart.
Value value_or_absent(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

void add_join(CLI::App& family, CommandContext& context) {
  auto* join = family.add_subcommand("join", "Join this node to a cluster's primary as a secondary");
  auto a = std::make_shared<JoinArguments>();

  auto* passive = join->add_flag("--passive", a->passive, "Join as a passive secondary (outside the broker cluster)");
  auto* active = join->add_flag("--active", a->active, "Join as an active secondary");
  // This rejects both flags together, but not the absence of both; the callback below covers that
  // case.
  passive->excludes(active);
  join->add_option("--name", a->name, "The name under which this node is registered: its host name")->required();

  auto* config_file = join->add_option("--config-file", a->config_file, "A configuration file describing the primary");
  auto* primary_node =
      join->add_option("--primary-node", a->primary_node, "The primary's host, to fetch its configuration over SSH");
  auto* ssh_key =
      join->add_option("--primary-node-ssh-key", a->primary_node_ssh_key, "The SSH key for reaching the primary");
  // Needing each other in both directions makes a host without a key, or a key without a host, a
  // parse error.
  primary_node->needs(ssh_key);
  ssh_key->needs(primary_node);
  // The configuration file and the SSH pair are alternative sources for the primary's details, so
  // mixing them is refused while parsing.
  config_file->excludes(primary_node);
  config_file->excludes(ssh_key);

  join->add_flag("--fetch-fresh-backup", a->fetch_fresh_backup,
                 "copy a fresh base backup of the primary's database instead of trying to rewind this one");
  join->add_flag("--over-api", a->over_api,
                 "the join was requested by a new primary over the appliance's API (not for operators)");

  join->callback([&context, a] {
    // Equal flags here mean that neither was given: false == false throws. The callback runs
    // inside app.parse, so main_with catches the error as a ParseError and prints it like any
    // other usage error, with no action recorded.
    if (a->passive == a->active) throw CLI::ValidationError("ha join", "give exactly one of --passive and --active");
    // Testing the host alone is enough, because the needs() pair above guarantees that the key
    // came with it.
    if (!a->config_file && !a->primary_node)
      throw CLI::ValidationError("ha join", "give --config-file, or --primary-node with --primary-node-ssh-key");
    context.action = [a](std::ostream&, std::ostream& err) {
      if (int refused = check_node_name(a->name, err)) return refused;
      return with_handler(
          [&](ZelvoHAHandler& handler) {
            // Read through the platform, which knows how this node's
            // configuration files are written; without a file the SSH details
            // come from the primary's host and key alone.
            const Value config =
                a->config_file ? ha::handler::bound_platform().conf.read_config_file(*a->config_file) : Value();
            const ha::handler::JoinOptions options{.fetchfreshbackup = a->fetch_fresh_backup,
                                                   .primary_node = value_or_absent(a->primary_node),
                                                   .primary_node_ssh_key = value_or_absent(a->primary_node_ssh_key),
                                                   .is_join_cluster_over_api = a->over_api};
            // The callback let through exactly one of the two flags, so the else branch always
            // means --active.
            if (a->passive)
              handler.configure_as_passive_secondary(config, a->name, VQConstants::VQ_NODE_PASSIVE, options);
            else
              handler.configure_as_active_secondary(config, a->name, VQConstants::VQ_NODE_ACTIVE, options);
          },
          err);
    };
  });
}

VQADM_COMMANDS("ha", "Cluster high-availability operations", [](CLI::App& family, CommandContext& context) {
  add_make_primary(family, context);
  add_join(family, context);
});

}  // namespace
}  // namespace vqadm
