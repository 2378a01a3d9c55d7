/*
 * Turns a node's role into operations on its services, run singly or with one thread per service,
 * all through one ServiceManager. A stop may also run in the background: begin_stop records it in
 * stops_, and each single-service operation calls settle first, which takes the record out and
 * waits for it. stops_mutex_ guards that map and is not held during the wait in settle. Errors of
 * direct operations reach the caller, while those of a background stop are only logged.
 */
#include "utilities/ha/platform/local/services/services.h"

#include <exception>
#include <mutex>
#include <thread>

#include "utilities/ha/platform/errors.h"

namespace ha::platform::local {

LocalServices::LocalServices(const Settings& settings, Logging& logging, ServiceManager& manager)
    : settings_(settings), logging_(logging), manager_(manager) {}

std::shared_ptr<spdlog::logger> LocalServices::logger() { return logging_.get("ha.platform.services"); }

LocalServices::~LocalServices() {
  // The background stops use this object and its manager, so both must last until they end. wait()
  // is used rather than get() because get() would throw a failed stop's error out of a destructor.
  std::lock_guard lock(stops_mutex_);
  for (auto& [name, stop] : stops_) stop.done.wait();
}

void LocalServices::begin_stop(const std::string& name) {
  std::lock_guard lock(stops_mutex_);
  // A second call keeps the first record. Asking again whether the service runs could find it
  // already stopped and lose the fact that it ran before.
  if (stops_.count(name) != 0) return;
  // Must be read before the stop is launched, since undo_begun_stop relies on it to decide whether
  // to start the service again.
  const bool was_running = manager_.is_running(name);
  logger()->info("Stopping service {} while the operation goes on", name);
  // The async policy forces a thread; a deferred task would not begin until somebody waited for
  // it.
  stops_[name] = {std::async(std::launch::async, [this, name] { manager_.stop(name); }), was_running};
}

bool LocalServices::stop_begun(const std::string& name) {
  std::lock_guard lock(stops_mutex_);
  return stops_.count(name) != 0;
}

bool LocalServices::settle(const std::string& name) {
  BegunStop stop;
  {
    std::lock_guard lock(stops_mutex_);
    auto it = stops_.find(name);
    if (it == stops_.end()) return false;
    // The record leaves the map under the lock, but the wait happens after the lock is released,
    // so a slow stop of one service does not hold up operations on others.
    stop = std::move(it->second);
    stops_.erase(it);
  }
  logger()->debug("Waiting for the stop of service {} begun earlier", name);
  try {
    stop.done.get();
  } catch (const std::exception& e) {
    logger()->warn("The stop of service {} begun earlier failed: {}", name, e.what());
  }
  // Also true when the stop failed. undo_begun_stop then asks for a start, which does nothing if
  // the service still runs.
  return stop.was_running;
}

void LocalServices::undo_begun_stop(const std::string& name) {
  if (!settle(name)) return;
  try {
    manager_.start(name);
    logger()->info("Service {} runs again, as before the operation", name);
  } catch (const std::exception& e) {
    logger()->error("Service {} could not be started again: {}", name, e.what());
  }
}

// settle comes first here and in the operations below. Otherwise a background stop could finish
// after the start and leave the service down.
void LocalServices::enable_and_start_service(const std::string& name) {
  settle(name);
  manager_.enable(name);
  manager_.start(name);
}
void LocalServices::enable_service(const std::string& name) {
  settle(name);
  manager_.enable(name);
}
void LocalServices::start_service(const std::string& name) {
  settle(name);
  manager_.start(name);
}
// A stop begun earlier that went through leaves nothing to do; one that
// failed is run again here, so that its error reaches the caller.
void LocalServices::stop_service(const std::string& name) {
  settle(name);
  manager_.stop(name);
}
void LocalServices::restart_service(const std::string& name) {
  settle(name);
  manager_.restart(name);
}
void LocalServices::disable_service(const std::string& name) {
  settle(name);
  manager_.disable(name);
}

void LocalServices::start_all_zelvo_services() { threaded_service_op("start", get_zelvo_services_list()); }
void LocalServices::stop_all_zelvo_services() { threaded_service_op("stop", get_zelvo_services_list()); }

std::vector<std::string> LocalServices::get_zelvo_services_list() { return settings_.ZELVO_SERVICES; }

void LocalServices::apply(const std::string& operation, const std::string& name) {
  if (operation == "start")
    start_service(name);
  else if (operation == "stop")
    stop_service(name);
  else if (operation == "restart")
    restart_service(name);
  else if (operation == "enable")
    enable_service(name);
  else if (operation == "disable")
    disable_service(name);
  else if (operation == "enable_and_start")
    enable_and_start_service(name);
  else
    throw PlatformError("unknown service operation " + operation);
}

void LocalServices::threaded_service_op(const std::string& operation, const std::vector<std::string>& services) {
  static const char* const known[] = {"start", "stop", "restart", "enable", "disable", "enable_and_start"};
  bool ok = false;
  for (const char* k : known) ok = ok || operation == k;
  // Checked before any thread exists, so an unknown operation is refused even for an empty list.
  if (!ok) throw PlatformError("unknown service operation " + operation);

  std::mutex mutex;
  std::exception_ptr first;
  std::vector<std::thread> threads;
  threads.reserve(services.size());
  for (const auto& name : services) {
    threads.emplace_back([&, name] {
      // An exception that left a thread's function would end the whole process, so each is caught
      // here and the first is kept for the caller.
      try {
        apply(operation, name);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!first) first = std::current_exception();
      }
    });
  }
  // Joining comes before the rethrow: destroying a joinable thread ends the process, and the
  // threads use the mutex and pointer on this stack.
  for (auto& t : threads) t.join();
  if (first) std::rethrow_exception(first);
}

void LocalServices::database_for(const Value& is_external_db) {
  const std::string& pg = settings_.consts.POSTGRES_SERVICE;
  if (truthy(is_external_db)) {
    stop_service(pg);
    disable_service(pg);
  } else {
    enable_and_start_service(pg);
  }
}

void LocalServices::handle_services_for_secondary(const std::string& status, const Value& is_external_db,
                                                  bool firedrill_restore) {
  logger()->info("Setting up the services of a {} secondary{}", status, firedrill_restore ? " after a fire drill" : "");
  // The database goes first; if it fails, the appliance services are left as they were.
  database_for(is_external_db);
  if (status == VQConstants::VQ_NODE_ACTIVE) {
    threaded_service_op("enable_and_start", get_zelvo_services_list());
  } else {
    // Two passes: disabling begins only once every service has stopped without error.
    threaded_service_op("stop", get_zelvo_services_list());
    threaded_service_op("disable", get_zelvo_services_list());
  }
}

void LocalServices::handle_services_for_takeover(const Value& is_external_db,
                                                 const std::optional<Value>& is_firedrill) {
  logger()->info("Setting up the services of a standalone or primary node{}",
                 is_firedrill && truthy(*is_firedrill) ? " for a fire drill" : "");
  database_for(is_external_db);
  threaded_service_op("enable_and_start", get_zelvo_services_list());
  enable_and_start_service(settings_.consts.HA_SERVICE);
  // Reached only when every step above succeeded, since any error leaves the function earlier.
  if (primary_role_hook_) primary_role_hook_();
}

}  // namespace ha::platform::local
