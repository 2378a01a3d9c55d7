// The node's services, through its one service manager.
//
// Which services each role runs (the appliance services are ZELVO_SERVICES:
// by default rabbitmq-server, the search service and php-fpm):
//   secondary, status "active": PostgreSQL (a local database: the replica) and
//       every appliance service enabled and running;
//   secondary, any other status ("passive"): PostgreSQL (a local database)
//       enabled and running as the replica; every appliance service stopped and
//       disabled. A passive node is a cold standby: outside the broker cluster,
//       serving nothing until it takes over;
//   standalone or primary (takeover, fire drill, leave, rollback): PostgreSQL
//       (a local database), every appliance service and the HA service enabled
//       and running; then the role hook runs (on a node, the configuration is
//       made to name the Erlang cookie its broker runs with);
//   an external database: this node's PostgreSQL stopped and disabled, in
//       every role.
// The secondary hand-over never touches the HA service: the join stops and
// starts it itself (and leaves it alone in a fire-drill restore). The
// appliance service list holds neither PostgreSQL nor the HA service, so a
// takeover that stops "all" services keeps its database and its monitor.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/platform/local/host/logging.h"
#include "utilities/ha/platform/local/host/settings.h"
#include "utilities/ha/platform/local/services/service_manager.h"
#include "utilities/ha/platform/services.h"

namespace ha::platform::local {

class LocalServices : public Services {
 public:
  LocalServices(const Settings& settings, Logging& logging, ServiceManager& manager);

  void enable_and_start_service(const std::string& name) override;
  void enable_service(const std::string& name) override;
  void start_service(const std::string& name) override;
  void stop_service(const std::string& name) override;
  void restart_service(const std::string& name) override;
  void start_all_zelvo_services() override;
  void stop_all_zelvo_services() override;
  std::vector<std::string> get_zelvo_services_list() override;
  // `operation` is "start", "stop", "restart", "enable", "disable" or
  // "enable_and_start"; one thread per service, all joined, then the first
  // error raised (in time) passes on.
  void threaded_service_op(const std::string& operation, const std::vector<std::string>& services) override;
  void handle_services_for_secondary(const std::string& status, const Value& is_external_db,
                                     bool firedrill_restore) override;
  void handle_services_for_takeover(const Value& is_external_db,
                                    const std::optional<Value>& is_firedrill = {}) override;

  void disable_service(const std::string& name);

  // Begins stopping `name` on a thread of its own, for a service the rest of
  // an operation has no use for and whose stop would otherwise hold it up.
  // Every later operation on the service here waits for that stop first, and
  // so does the end of this object; a stop that failed is tried again (and
  // its error raised) by the next stop_service.
  void begin_stop(const std::string& name);
  // Whether a stop begun on `name` has not been waited for yet: nothing
  // should run against the service meanwhile.
  bool stop_begun(const std::string& name);
  // Waits for a stop begun on `name` and starts the service again if it ran
  // when the stop began; nothing when no stop was begun. Errors are logged:
  // it runs where an operation is already failing.
  void undo_begun_stop(const std::string& name);
  ~LocalServices() override;
  // Runs at the end of handle_services_for_takeover, after the services.
  void set_primary_role_hook(std::function<void()> hook) { primary_role_hook_ = std::move(hook); }
  ServiceManager& manager() { return manager_; }

 private:
  void apply(const std::string& operation, const std::string& name);
  void database_for(const Value& is_external_db);
  // Waits for a stop begun on `name`; its failure is logged only. Gives
  // whether the service ran when the stop began (false: no stop was begun).
  bool settle(const std::string& name);
  std::shared_ptr<spdlog::logger> logger();

  const Settings& settings_;
  Logging& logging_;
  std::function<void()> primary_role_hook_;
  ServiceManager& manager_;
  std::mutex stops_mutex_;
  struct BegunStop {
    std::future<void> done;
    bool was_running = false;
  };
  std::map<std::string, BegunStop> stops_;
};

}  // namespace ha::platform::local
