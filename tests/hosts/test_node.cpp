// zelvo-test-node: what the appliance's installer and boot do on a test host,
// through the node's own local platform (its settings file, its supervisor).
//
//   zelvo-test-node conf-value SECTION KEY   a value of the node configuration, in
//                                            its text form, on standard output
//   zelvo-test-node start NAME...            enable and start the services, in parallel
//   zelvo-test-node stop NAME...             stop the services, in parallel
//   zelvo-test-node status [NAME...]         "NAME running|stopped enabled|disabled";
//                                            exit status 3 when one is stopped
//
// Values come out on standard output only, so a secret can be piped into the
// program that needs it and never lands on a command line.
#include <iostream>
#include <string>
#include <vector>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/yaml.h"
#include "utilities/ha/platform/local/local_platform.h"

namespace {

namespace local = ha::platform::local;
using ha::platform::Value;

int usage() {
  std::cerr << "usage: zelvo-test-node conf-value SECTION KEY | start NAME... | stop NAME... | status [NAME...]\n";
  return 2;
}

int conf_value(const local::Settings& settings, const std::string& section, const std::string& key) {
  Value conf = local::read_yaml_file(settings.consts.CONF_FILE);
  Value value = ha::platform::get(ha::platform::get(conf, section), key);
  if (ha::platform::is_absent(value)) {
    std::cerr << "zelvo-test-node: " << settings.consts.CONF_FILE << " has no " << section << "." << key << "\n";
    return 1;
  }
  std::cout << ha::platform::text_form(value) << "\n";
  return 0;
}

int status(local::LocalPlatform& node, std::vector<std::string> names) {
  if (names.empty()) {
    for (const auto& [name, spec] : local::service_table(node.settings())) names.push_back(name);
  }
  int rc = 0;
  for (const auto& name : names) {
    bool running = node.service_manager().is_running(name);
    bool enabled = node.service_manager().is_enabled(name);
    std::cout << name << (running ? " running" : " stopped") << (enabled ? " enabled" : " disabled") << "\n";
    if (!running) rc = 3;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string command = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    auto node = local::make_local_platform();
    if (command == "conf-value" && rest.size() == 2) return conf_value(node->settings(), rest[0], rest[1]);
    if ((command == "start" || command == "stop") && !rest.empty()) {
      node->services().threaded_service_op(command == "start" ? "enable_and_start" : "stop", rest);
      return 0;
    }
    if (command == "status") return status(*node, rest);
    return usage();
  } catch (const std::exception& e) {
    std::cerr << "zelvo-test-node: " << e.what() << "\n";
    return 1;
  }
}
