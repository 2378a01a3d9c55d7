// vqadm node: commands about this node itself.
//   node init   provisions a standalone node: settings with a fresh node id and
//               a first configuration file (see provision.h).
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/host.h"
#include "utilities/ha/platform/local/host/provision.h"
#include "utilities/ha/platform/local/host/settings.h"

namespace vqadm {
namespace {

namespace local = ha::platform::local;

// Filled by the parser and read later by the action; settings keeps the raw KEY=VALUE texts, which
// run_init splits.
struct InitOptions {
  std::string hostname;
  std::vector<std::string> settings;
};

int run_init(const InitOptions& options, std::ostream& out, std::ostream& err) {
  return run_operation(
      [&] {
        local::ProvisionRequest request;
        request.settings_path = local::settings_path();
        request.hostname = options.hostname;
        // An omitted and an empty --hostname look the same here, and both fall back to the FQDN.
        if (request.hostname.empty()) request.hostname = local::fqdn();
        for (const auto& assignment : options.settings) {
          // Split at the first '=' only, so a value may hold more of them: a=b=c gives a and b=c,
          // and a= gives an empty value. A text with no '=' or with nothing before it is refused,
          // and since the whole list is read first, provisioning has not begun by then.
          auto eq = assignment.find('=');
          if (eq == std::string::npos || eq == 0)
            throw ha::platform::PlatformError("--set needs KEY=VALUE, not " + assignment);
          request.settings.emplace_back(assignment.substr(0, eq), assignment.substr(eq + 1));
        }
        local::Provisioned node = local::provision_standalone_node(request);
        // Printed only once provisioning has returned; if it throws, out stays empty and
        // run_operation reports the error on err.
        out << "Provisioned the standalone node " << node.node_id << "\n"
            << "  settings:      " << request.settings_path << "\n"
            << "  configuration: " << node.conf_file << "\n"
            << "Its node table is empty: making the node the active primary registers it.\n";
      },
      err);
}

VQADM_COMMANDS("node", "Commands about this node", [](CLI::App& family, CommandContext& context) {
  auto options = std::make_shared<InitOptions>();
  auto* init = family.add_subcommand("init", "Provision this node as a new standalone node");
  init->add_option("--hostname", options->hostname, "The name other nodes reach this node by (default: its FQDN)");
  init->add_option("--set", options->settings, "A setting to write, KEY=VALUE (VALUE read as YAML); repeatable");
  init->callback([&context, options] {
    context.action = [options](std::ostream& out, std::ostream& err) { return run_init(*options, out, err); };
  });
});

}  // namespace
}  // namespace vqadm
