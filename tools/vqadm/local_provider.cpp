#include "tools/vqadm/local_provider.h"

#include <chrono>
#include <memory>
#include <string>

#include "tools/vqadm/host.h"
#include "utilities/ha/platform/local/cluster/fence.h"
#include "utilities/ha/platform/local/host/control_socket.h"
#include "utilities/ha/platform/local/host/settings.h"
#include "utilities/ha/platform/local/local_platform.h"
#include "utilities/ha/platform/local/postgres/pg_connection.h"

namespace vqadm {

void install_local_platform() {
  // A vqadm process is one operation: a database that did not answer costs one timeout, not one per step.
  ha::platform::local::remember_unanswered_servers(true);
  set_platform_provider([]() -> ha::platform::Platform& {
    // One platform per process; a later load (tests) builds a fresh one.
    static std::unique_ptr<ha::platform::local::LocalPlatform> local;
    local = ha::platform::local::make_local_platform();
    ha::platform::local::hold_operation_lock(local->settings());
    return local->platform();
  });
  set_service_requester([](const std::string& request) {
    const ha::platform::local::Settings settings = ha::platform::local::load_settings();
    return ha::platform::local::ask_control_socket(
        settings.HA_SERVICE_SOCKET, request,
        std::chrono::milliseconds(static_cast<long long>(settings.HA_SERVICE_REQUEST_TIMEOUT * 1000)));
  });
}

}  // namespace vqadm
