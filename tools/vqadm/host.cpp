/*
 * Runs operations and turns their outcome into exit statuses. Two process-wide hooks, set before
 * the first command that needs them, supply the platform and the way to the HA service. The
 * handler is loaded on first use, inside run_operation, so a missing hook or a failed load ends as
 * an error line and 1 like other failures.
 */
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

ServiceRequester& requester() {
  static ServiceRequester r;
  return r;
}

// Once the handler is loaded the provider is not asked again, so replacing it later has no effect
// until the handler is unloaded.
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
    // ProcessExit is no std::exception, so it needs its own clause; nothing is printed, as whoever
    // threw it has chosen the status.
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

void set_service_requester(ServiceRequester r) { requester() = std::move(r); }

int ask_ha_service(const std::string& request, std::ostream& out, std::ostream& err) {
  return run_operation(
      [&] {
        if (!requester()) throw std::runtime_error("the HA service cannot be reached from here");
        const ha::platform::local::ControlReply reply = requester()(request);
        if (!reply.ok) throw ha::platform::PlatformError("the HA service could not do it: " + reply.text);
        if (!reply.text.empty()) out << reply.text << "\n";
      },
      err);
}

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
