// vqadm's command line: the command families and their commands.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vqadm {

// Parses `args` (without the program name) and runs the command; the exit status.
int main_with(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vqadm
