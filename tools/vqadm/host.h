// How vqadm runs one operation: finds this node's platform, loads the handler
// once, and turns the ways an operation ends into the process's exit status.
#pragma once

#include <functional>
#include <iosfwd>

#include "utilities/ha/handler/handler.h"

namespace vqadm {

// Runs `operation`. Returns 0 when it returned, the status of a ProcessExit it
// threw, and 1 after printing one line on `err` for any other error.
int run_operation(const std::function<void()>& operation, std::ostream& err);

// Where the platform of this node comes from. The real tool installs the
// node's own platform; tests install a fake. Asked at most once per process.
using PlatformProvider = std::function<ha::platform::Platform&()>;
void set_platform_provider(PlatformProvider provider);

// Loads the handler on the node's platform (once per process) and runs
// `operation` with a fresh handler, as run_operation does.
int with_handler(const std::function<void(ha::handler::ZelvoHAHandler&)>& operation, std::ostream& err);
// The same for a module function.
int with_module(const std::function<void()>& operation, std::ostream& err);

}  // namespace vqadm
