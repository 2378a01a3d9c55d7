#include <iostream>
#include <string>
#include <vector>

#include "tools/vqadm/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vqadm::main_with(args, std::cout, std::cerr);
}
