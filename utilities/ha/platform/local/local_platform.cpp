#include "utilities/ha/platform/local/local_platform.h"

#include "utilities/ha/platform/local/cluster_functions.h"
#include "utilities/ha/platform/local/health_area.h"
#include "utilities/ha/platform/local/shared_data_area.h"
#include "utilities/ha/platform/local/ssh_area.h"
#include "utilities/ha/platform/local/standins.h"
#include "utilities/ha/platform/local/unavailable.h"

namespace ha::platform::local {

LocalPlatform::LocalPlatform(Settings settings)
    : settings_(std::move(settings)),
      secrets_(std::make_shared<SecretMask>()),
      logging_(settings_.HA_LOG_FILE, settings_.HA_LOG_LEVEL, secrets_) {
  host_ = std::make_unique<LocalHost>(settings_, logging_);
  console_ = std::make_unique<LocalConsole>(logging_);
  service_manager_ = make_service_manager(settings_, logging_);
  services_ = std::make_unique<LocalServices>(settings_, logging_, *service_manager_);

  // The database areas.
  // Until the node table is here, only its cluster functions (command queue, join requests) are.
  node_ = std::make_unique<ClusterOnlyNodeTable>(*this);
  engine_ = std::make_unique<UnavailableEngine>();
  slots_ = std::make_unique<UnavailableSlots>();
  postgres_ = std::make_unique<UnavailablePostgres>();

  conf_ = std::make_unique<LocalConfigStore>(settings_, logging_, *node_);

  es_ = std::make_unique<StandinSearchService>(*this);
  mq_ = std::make_unique<UnavailableBroker>();
  shared_data_ = std::make_unique<LocalSharedData>(*this);
  ssh_ = std::make_unique<LocalSsh>(*this);
  health_ = std::make_unique<LocalHealth>(*this);
  vistrel_ = std::make_unique<StandinMonitoring>(*this);
  scheduler_ = std::make_unique<UnavailableScheduler>();

  platform_ = std::unique_ptr<Platform>(new Platform{*node_, *conf_, *engine_, *slots_, *services_, *postgres_, *es_,
                                                     *mq_, *shared_data_, *ssh_, *host_, *console_, *health_, *vistrel_,
                                                     *scheduler_, settings_.consts});
}

LocalPlatform::~LocalPlatform() = default;

std::unique_ptr<LocalPlatform> make_local_platform() { return std::make_unique<LocalPlatform>(load_settings()); }

}  // namespace ha::platform::local
