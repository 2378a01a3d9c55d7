/*
 * Installs this node's platform hooks, then hands the arguments, without the program name, to
 * main_with.
 */
#include <iostream>
#include <string>
#include <vector>

#include "tools/vqadm/cli.h"
#include "tools/vqadm/local_provider.h"

int main(int argc, char** argv) {
  vqadm::install_local_platform();
  std::vector<std::string> args(argv + 1, argv + argc);
  return vqadm::main_with(args, std::cout, std::cerr);
}
