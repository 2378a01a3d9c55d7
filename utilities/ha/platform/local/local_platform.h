// The platform of a real node: one object per area, bound into a Platform.
//
// Each area is constructed in LocalPlatform's constructor. An area that needs
// other areas takes this LocalPlatform and reaches them through its accessors
// at call time, so the order of construction does not matter to it. The job scheduler is a real
// one; the HA service runs its loop.
#pragma once

#include <memory>

#include "utilities/ha/platform/job_scheduler.h"
#include "utilities/ha/platform/local/host/config_store.h"
#include "utilities/ha/platform/local/host/console.h"
#include "utilities/ha/platform/local/host/host.h"
#include "utilities/ha/platform/local/host/logging.h"
#include "utilities/ha/platform/local/host/secrets.h"
#include "utilities/ha/platform/local/host/settings.h"
#include "utilities/ha/platform/local/postgres/pg_areas.h"
#include "utilities/ha/platform/local/services/service_manager.h"
#include "utilities/ha/platform/local/services/services.h"
#include "utilities/ha/platform/platform.h"

namespace ha::platform::local {

class LocalPlatform {
 public:
  explicit LocalPlatform(Settings settings);
  LocalPlatform(const LocalPlatform&) = delete;
  LocalPlatform& operator=(const LocalPlatform&) = delete;
  ~LocalPlatform();

  // The bundle the handler is loaded with.
  Platform& platform() { return *platform_; }

  Settings& settings() { return settings_; }
  Logging& logging() { return logging_; }
  SecretMask& secrets() { return *secrets_; }
  LocalHost& host() { return *host_; }
  LocalConsole& console() { return *console_; }
  LocalConfigStore& conf() { return *conf_; }
  LocalServices& services() { return *services_; }
  ServiceManager& service_manager() { return *service_manager_; }
  NodeTable& node() { return *node_; }
  Engine& engine() { return *engine_; }
  Slots& slots() { return *slots_; }
  Postgres& postgres() { return *postgres_; }
  Elasticsearch& es() { return *es_; }
  Broker& mq() { return *mq_; }
  SharedData& shared_data() { return *shared_data_; }
  Ssh& ssh() { return *ssh_; }
  Health& health() { return *health_; }
  Monitoring& vistrel() { return *vistrel_; }
  Scheduler& scheduler() { return *scheduler_; }
  // The scheduler's loop is run by the HA service.
  JobScheduler& job_scheduler() { return *scheduler_; }

 private:
  Settings settings_;
  std::shared_ptr<SecretMask> secrets_;
  Logging logging_;

  std::unique_ptr<LocalHost> host_;
  std::unique_ptr<LocalConsole> console_;
  std::unique_ptr<ServiceManager> service_manager_;
  std::unique_ptr<LocalServices> services_;
  PgContext pg_context_;  // shared by node_, engine_, slots_ and postgres_
  std::unique_ptr<NodeTable> node_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Slots> slots_;
  std::unique_ptr<Postgres> postgres_;
  std::unique_ptr<LocalConfigStore> conf_;
  std::unique_ptr<Elasticsearch> es_;
  std::unique_ptr<Broker> mq_;
  std::unique_ptr<SharedData> shared_data_;
  std::unique_ptr<Ssh> ssh_;
  std::unique_ptr<Health> health_;
  std::unique_ptr<Monitoring> vistrel_;
  std::unique_ptr<JobScheduler> scheduler_;

  std::unique_ptr<Platform> platform_;
};

// The platform of this node, from its settings file (settings_path()).
std::unique_ptr<LocalPlatform> make_local_platform();

}  // namespace ha::platform::local
