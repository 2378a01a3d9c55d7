/*
 * Registrars that run during static initialization fill a map of families; main_with later turns
 * that map into CLI11 subcommands, parses the arguments and runs the action that the chosen
 * command's callback left in the context. Parsing only records the action, so a parse error or a
 * help request returns before it could start.
 */
#include "tools/vqadm/cli.h"

#include <map>
#include <ostream>

#include "utilities/ha/platform/hostnames.h"

namespace vqadm {

namespace {

struct Family {
  std::string description;
  std::vector<CommandRegistration> registrations;
};

// A function-local static is built on first use, so a registrar in another source file may run
// before this file's own statics are initialized.
std::map<std::string, Family>& families() {
  static std::map<std::string, Family> f;
  return f;
}

}  // namespace

CommandRegistrar::CommandRegistrar(const char* family, const char* description, CommandRegistration registration) {
  auto& f = families()[family];
  if (f.description.empty()) f.description = description;
  // Several source files add to "ha", and their relative order is that of static initialization,
  // so no registration may rely on another having run.
  f.registrations.push_back(std::move(registration));
}

int check_node_name(const std::string& name, std::ostream& err) {
  if (ha::platform::is_host_name(name) || ha::platform::is_ipv4_address(name) || ha::platform::is_ipv6_address(name))
    return 0;
  err << "vqadm: error: the node name must be the host name or address the other nodes reach this node by, and \""
      << name << "\" is neither\n";
  return 1;
}

int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{"vqadm: administration tool of the appliance", "vqadm"};
  app.require_subcommand(1);
  CommandContext context;
  for (auto& [name, family] : families()) {
    auto* sub = app.add_subcommand(name, family.description);
    sub->require_subcommand(1);
    for (auto& registration : family.registrations) registration(*sub, context);
  }

  // CLI11's vector overload of parse consumes arguments from the back: {"ha", "leave"} has to be
  // passed as {"leave", "ha"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Prints the help of the (sub)command asked for, or the error and a hint.
    return app.exit(e, out, err);
  }
  if (!context.action) {
    err << "vqadm: nothing to run\n";
    return 2;
  }
  return context.action(out, err);
}

}  // namespace vqadm
