#include "utilities/ha/platform/local/local_platform.h"

#include "utilities/ha/platform/local/broker/broker.h"
#include "utilities/ha/platform/local/cluster/cluster_functions.h"
#include "utilities/ha/platform/local/cluster/fence.h"
#include "utilities/ha/platform/local/cluster/health_area.h"
#include "utilities/ha/platform/local/cluster/shared_data_area.h"
#include "utilities/ha/platform/local/cluster/ssh_area.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/ssh_master.h"
#include "utilities/ha/platform/local/standins/standins.h"

namespace ha::platform::local {

LocalPlatform::LocalPlatform(Settings settings)
    : settings_(std::move(settings)),
      secrets_(std::make_shared<SecretMask>()),
      logging_(settings_.HA_LOG_FILE, settings_.HA_LOG_LEVEL, secrets_) {
  set_command_time_limits(settings_.COMMAND_TIMEOUT, settings_.LONG_COMMAND_TIMEOUT);
  share_ssh_connections_in(settings_.SSH_CONTROL_DIR);
  log_ssh_runs_to([this] { return logging_.get("ha.platform.ssh"); });
  console_ = std::make_unique<LocalConsole>(logging_);
  host_ = std::make_unique<LocalHost>(settings_, logging_, *console_);
  service_manager_ = make_service_manager(settings_, logging_);
  services_ = std::make_unique<LocalServices>(settings_, logging_, *service_manager_);

  // The database areas: libpq and PostgreSQL's tools. The current
  // configuration is read at each call, through the configuration store.
  pg_context_.settings = pg_settings_from(settings_);
  pg_context_.consts = &settings_.consts;
  pg_context_.current_config = [this] { return conf_->read_config_file(); };
  pg_context_.get_logger = [this] { return logging_.get("utilities.ha.postgres"); };
  pg_context_.console = console_.get();
  pg_context_.add_secret = [this](const std::string& secret) { logging_.secrets().add(secret); };
  // A passive secondary runs no broker, and nothing in its join needs it: its
  // stop, seconds long, runs alongside the copy of the database, and the
  // hand-over to the passive role waits for it.
  // A set-up that fails leaves the node as it was: its broker runs again
  // when it ran before.
  pg_context_.replica_setup_begins = [this](const std::string& status) {
    if (status == VQConstants::VQ_NODE_PASSIVE) services_->begin_stop(kBrokerService);
  };
  pg_context_.replica_setup_failed = [this](const std::string&) { services_->undo_begun_stop(kBrokerService); };
  auto engine = std::make_unique<VQEngine>(pg_context_);
  // The node table's cluster functions: the command queue and the join requests.
  PgNodeTable::ClusterFunctions cluster{
      [this](const std::string& type, const std::string& line) {
        ClusterFunctions(*this).add_cluster_command(type, line);
      },
      [this](const Value& nodes, bool interactive, const Value& payload) {
        ClusterFunctions(*this).run_joincluster_api_on_other_cluster_nodes(nodes, interactive, payload);
      },
      [this](const Value& rows) -> Value {
        const auto found =
            other_writable_primary(text_form(settings_.consts.SELF_NODE_ID), rows, ask_other_nodes(*this, rows));
        return found ? Value(*found) : Value();
      }};
  auto node = std::make_unique<PgNodeTable>(pg_context_, *engine, std::move(cluster));
  postgres_ = std::make_unique<LocalPostgres>(pg_context_, node.get(), services_.get());
  slots_ = std::make_unique<PgSlots>(pg_context_);
  engine_ = std::move(engine);
  node_ = std::move(node);

  conf_ = std::make_unique<LocalConfigStore>(settings_, logging_, *node_);

  es_ = std::make_unique<StandinSearchService>(*this);
  auto broker = std::make_unique<LocalBroker>(*this);
  services_->set_primary_role_hook([b = broker.get()] { b->name_running_cookie_in_config(); });
  mq_ = std::move(broker);
  shared_data_ = std::make_unique<LocalSharedData>(*this);
  ssh_ = std::make_unique<LocalSsh>(*this);
  health_ = std::make_unique<LocalHealth>(*this);
  vistrel_ = std::make_unique<StandinMonitoring>(*this);
  scheduler_ = std::make_unique<JobScheduler>();

  platform_ = std::unique_ptr<Platform>(new Platform{*node_, *conf_, *engine_, *slots_, *services_, *postgres_, *es_,
                                                     *mq_, *shared_data_, *ssh_, *host_, *console_, *health_, *vistrel_,
                                                     *scheduler_, settings_.consts});
}

LocalPlatform::~LocalPlatform() { close_shared_ssh_connections(); }

std::unique_ptr<LocalPlatform> make_local_platform() { return std::make_unique<LocalPlatform>(load_settings()); }

}  // namespace ha::platform::local
