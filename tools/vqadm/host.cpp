#include "tools/vqadm/host.h"

#include <exception>
#include <ostream>

#include "utilities/ha/platform/errors.h"

namespace vqadm {

int run_operation(const std::function<void()>& operation, std::ostream& err) {
  try {
    operation();
    return 0;
  } catch (const ha::platform::ProcessExit& e) {
    return e.status;
  } catch (const std::exception& e) {
    err << "vqadm: error: " << e.what() << "\n";
    return 1;
  } catch (...) {
    err << "vqadm: error: unknown failure\n";
    return 1;
  }
}

}  // namespace vqadm
