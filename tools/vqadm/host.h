// How vqadm runs one operation: turns the ways an operation ends into the
// process's exit status.
#pragma once

#include <functional>
#include <iosfwd>

namespace vqadm {

// Runs `operation`. Returns 0 when it returned, the status of a ProcessExit it
// threw, and 1 after printing one line on `err` for any other error.
int run_operation(const std::function<void()>& operation, std::ostream& err);

}  // namespace vqadm
