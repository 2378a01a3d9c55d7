// How vqadm runs one operation: finds this node's platform, loads the handler
// once, and turns the ways an operation ends into the process's exit status.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "utilities/ha/handler/handler.h"
#include "utilities/ha/platform/local/host/control_socket.h"

namespace vqadm {

// Runs `operation`. Returns 0 when it returned, the status of a ProcessExit it
// threw, and 1 after printing one line on `err` for any other error.
int run_operation(const std::function<void()>& operation, std::ostream& err);

// Where the platform of this node comes from. The real tool installs the
// node's own platform; tests install a fake. Asked at most once per process.
using PlatformProvider = std::function<ha::platform::Platform&()>;
void set_platform_provider(PlatformProvider provider);

// How vqadm reaches this node's running HA service: sends one request and
// gives the reply; an error (PlatformError) when the service does not answer.
// The real tool asks over the service's control socket; tests install their own.
using ServiceRequester = std::function<ha::platform::local::ControlReply(const std::string& request)>;
void set_service_requester(ServiceRequester requester);

// Asks the HA service for `request`, as run_operation runs an operation: its
// reply text on `out` and 0 when it did it; one line on `err` and 1 when it
// could not, or when it does not answer.
int ask_ha_service(const std::string& request, std::ostream& out, std::ostream& err);

// Loads the handler on the node's platform (once per process) and runs
// `operation` with a fresh handler, as run_operation does.
int with_handler(const std::function<void(ha::handler::ZelvoHAHandler&)>& operation, std::ostream& err);
// The same for a module function.
int with_module(const std::function<void()>& operation, std::ostream& err);

}  // namespace vqadm
