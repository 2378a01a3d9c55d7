// vqadm ha: node administration commands (allow-listing, node listing,
// PostgreSQL details, node name, configuration export, health-check and
// configuration refresh).
#include <memory>
#include <ostream>
#include <string>

#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"

namespace vqadm {
namespace {

using ha::handler::ZelvoHAHandler;

void add_allowlist(CLI::App& family, CommandContext& context) {
  auto* cmd =
      family.add_subcommand("allowlist", "Allow hosts to reach this node's database, replication and cluster ports");
  auto nodes = std::make_shared<std::string>();
  // The option may stand without a value: that is the empty list, as in the
  // line a primary forwards to the other nodes when it allow-lists nothing.
  cmd->add_option("--nodes", *nodes, "Host names or addresses, separated by commas")->required()->expected(0, 1);
  cmd->callback([&context, nodes] {
    context.action = [nodes](std::ostream&, std::ostream& err) {
      return with_handler([&](ZelvoHAHandler& h) { h.whitelist(*nodes); }, err);
    };
  });
}

void add_list_nodes(CLI::App& family, CommandContext& context) {
  auto* cmd = family.add_subcommand("list-nodes", "List the nodes of the cluster");
  struct Flags {
    bool active = false, primary = false, count = false, json = false;
  };
  auto flags = std::make_shared<Flags>();
  cmd->add_flag("--active", flags->active, "Only the active nodes");
  cmd->add_flag("--primary", flags->primary, "Only the primary node");
  cmd->add_flag("--count", flags->count, "Print the number of nodes instead of the list");
  cmd->add_flag("--json", flags->json, "Print the list as JSON");
  cmd->callback([&context, flags] {
    context.action = [flags](std::ostream&, std::ostream& err) {
      return with_handler(
          [&](ZelvoHAHandler& h) { h.get_cluster_nodes(flags->active, flags->primary, flags->count, flags->json); },
          err);
    };
  });
}

void add_pg_details(CLI::App& family, CommandContext& context) {
  auto* cmd = family.add_subcommand("pg-details", "Print the PostgreSQL details of this node");
  cmd->callback([&context] {
    context.action = [](std::ostream& out, std::ostream& err) {
      return with_handler(
          [&](ZelvoHAHandler& h) {
            // The conversion prints the details itself and yields the empty text.
            const std::string rest = h.str();
            if (!rest.empty()) out << rest << "\n";
          },
          err);
    };
  });
}

void add_set_node_name(CLI::App& family, CommandContext& context) {
  auto* cmd = family.add_subcommand("set-node-name", "Store a new name for this node");
  auto name = std::make_shared<std::string>();
  cmd->add_option("NAME", *name, "The node's new name")->required();
  cmd->callback([&context, name] {
    context.action = [name](std::ostream&, std::ostream& err) {
      return with_handler([&](ZelvoHAHandler& h) { h.update_node_name(*name); }, err);
    };
  });
}

void add_export_conf(CLI::App& family, CommandContext& context) {
  auto* cmd = family.add_subcommand("export-conf", "Export this node's configuration");
  cmd->callback([&context] {
    context.action = [](std::ostream& out, std::ostream& err) {
      return with_handler(
          [&](ZelvoHAHandler& h) {
            ha::platform::Value result = h.exportconf();
            // A text result (what was exported, or where to) is shown as it is.
            if (result.is_string() && !result.get_ref<const std::string&>().empty())
              out << result.get_ref<const std::string&>() << "\n";
          },
          err);
    };
  });
}

void add_refresh_health_check(CLI::App& family, CommandContext& context) {
  auto* cmd = family.add_subcommand(
      "refresh-health-check", "Have the HA service run a health check and schedule it again with the current interval");
  cmd->callback([&context] {
    // The schedule lives in the HA service: only there does a refresh change it.
    context.action = [](std::ostream& out, std::ostream& err) {
      return ask_ha_service(ha::platform::local::kRefreshHealthCheckRequest, out, err);
    };
  });
}

void add_refresh_config(CLI::App& family, CommandContext& context) {
  auto* cmd = family.add_subcommand("refresh-config", "Queue the configuration refresh for the cluster and this node");
  cmd->callback([&context] {
    context.action = [](std::ostream&, std::ostream& err) {
      return with_module([] { ha::handler::refresh_config(); }, err);
    };
  });
}

}  // namespace

VQADM_COMMANDS("ha", "Cluster high-availability operations", [](CLI::App& family, CommandContext& context) {
  add_allowlist(family, context);
  add_list_nodes(family, context);
  add_pg_details(family, context);
  add_set_node_name(family, context);
  add_export_conf(family, context);
  add_refresh_health_check(family, context);
  add_refresh_config(family, context);
});

}  // namespace vqadm
