// vqadm es reindex: reindexes this node's search service (the command the
// takeover names when its own reindex failed).
#include <ostream>

#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"

namespace vqadm {
namespace {

VQADM_COMMANDS("es", "Commands of this node's search service", [](CLI::App& family, CommandContext& context) {
  auto* cmd = family.add_subcommand("reindex", "Reindex this node's search service");
  cmd->callback([&context] {
    context.action = [](std::ostream& out, std::ostream& err) {
      int code = 0;
      const int status = with_module(
          [&] {
            const auto r = ha::handler::bound_platform().es.reindex_elasticsearch();
            out << r.out;
            err << r.err << (r.err.empty() || r.err.back() == '\n' ? "" : "\n");
            code = r.code;
          },
          err);
      return status != 0 ? status : code;
    };
  });
});

}  // namespace
}  // namespace vqadm
