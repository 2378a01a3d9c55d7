#include "tools/vqadm/local_provider.h"

#include <memory>

#include "tools/vqadm/host.h"
#include "utilities/ha/platform/local/local_platform.h"

namespace vqadm {

void install_local_platform() {
  set_platform_provider([]() -> ha::platform::Platform& {
    // One platform per process; a later load (tests) builds a fresh one.
    static std::unique_ptr<ha::platform::local::LocalPlatform> local;
    local = ha::platform::local::make_local_platform();
    return local->platform();
  });
}

}  // namespace vqadm
