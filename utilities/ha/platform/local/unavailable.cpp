#include "utilities/ha/platform/local/unavailable.h"

#include "utilities/ha/platform/errors.h"

namespace ha::platform::local {

void not_available(const char* operation) {
  throw PlatformError(std::string(operation) + " is not available on this node");
}

}  // namespace ha::platform::local
