#include "tools/vqadm/local_provider.h"

#include <memory>

#include "tools/vqadm/host.h"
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
    return local->platform();
  });
}

}  // namespace vqadm
