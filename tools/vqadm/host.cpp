#include "tools/vqadm/host.h"

#include <exception>
#include <ostream>
#include <stdexcept>

#include "utilities/ha/platform/errors.h"

namespace vqadm {

namespace {
PlatformProvider& provider() {
  static PlatformProvider p;
  return p;
}

void ensure_loaded() {
  if (ha::handler::is_loaded()) return;
  if (!provider()) throw std::runtime_error("no platform is available on this node");
  ha::handler::load(provider()());
}
}  // namespace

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

void set_platform_provider(PlatformProvider p) { provider() = std::move(p); }

int with_handler(const std::function<void(ha::handler::ZelvoHAHandler&)>& operation, std::ostream& err) {
  return run_operation(
      [&] {
        ensure_loaded();
        ha::handler::ZelvoHAHandler handler;
        operation(handler);
      },
      err);
}

int with_module(const std::function<void()>& operation, std::ostream& err) {
  return run_operation(
      [&] {
        ensure_loaded();
        operation();
      },
      err);
}

}  // namespace vqadm
