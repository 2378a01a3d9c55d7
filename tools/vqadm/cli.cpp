#include "tools/vqadm/cli.h"

#include <ostream>

#include <CLI/CLI.hpp>

#include "tools/vqadm/host.h"

namespace vqadm {

int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{"vqadm: administration tool of the appliance", "vqadm"};
  app.require_subcommand(1);
  auto* ha = app.add_subcommand("ha", "cluster high availability: make primary, join, takeover, fire drill, leave");
  ha->require_subcommand(1);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Prints the help of the (sub)command asked for, or the error and a hint.
    return app.exit(e, out, err);
  }
  return 0;
}

}  // namespace vqadm
