// vqadm's command line. Each command family lives in a file of its own
// (commands_<family>*.cpp) that registers its commands with VQADM_COMMANDS;
// a command only records what to run, and main_with runs it after parsing.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace vqadm {

// What a parsed command will do: the exit status of running it.
using Action = std::function<int(std::ostream& out, std::ostream& err)>;

struct CommandContext {
  Action action;  // set by the command's callback
};

using CommandRegistration = std::function<void(CLI::App& family, CommandContext& context)>;

// Adds commands to a family ("ha", "mq", "node"); the family appears in
// `vqadm --help` once it has a command.
struct CommandRegistrar {
  CommandRegistrar(const char* family, const char* description, CommandRegistration registration);
};

#define VQADM_CONCAT_INNER(a, b) a##b
#define VQADM_CONCAT(a, b) VQADM_CONCAT_INNER(a, b)
#define VQADM_COMMANDS(family, description, ...) \
  static const ::vqadm::CommandRegistrar VQADM_CONCAT(vqadm_commands_, __LINE__)(family, description, __VA_ARGS__)

// Checks a node name: the other nodes reach a node by its name (the re-join
// after a takeover, the allow-list), so it must be a host name or an address.
// 0 when it is one; otherwise one clear line on `err` and 1, as any refusal.
int check_node_name(const std::string& name, std::ostream& err);

// Parses `args` (without the program name) and runs the command; the exit status.
int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vqadm
