// The local platform's settings: one YAML file at a fixed appliance path.
//
// It holds this node's id, the appliance's paths, service names, ports and
// tunables. Every key is optional except SELF_NODE_ID; a key the platform does
// not know, a value of the wrong kind or a relative path is an error, so a
// typo fails the load instead of silently taking a default. Keys named like
// the handler's constants (consts.h) fill those constants.
#pragma once

#include <string>
#include <vector>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/value.h"

namespace ha::platform::local {

// Where the settings live on an appliance.
inline constexpr const char* kSettingsPath = "/etc/zelvo/ha/platform.yml";
// Names another settings file; set by tests (and test hosts), never on an appliance.
inline constexpr const char* kSettingsPathVariable = "ZELVO_HA_SETTINGS";

struct Settings {
  std::string path;  // the file they were read from
  Constants consts;

  // Logging: the HA log file (created owner-only) and its level.
  std::string HA_LOG_FILE = "/var/log/zelvo/ha.log";
  std::string HA_LOG_LEVEL = "debug";

  // Files and flags.
  std::string JOIN_FLAG_FILE = "/var/lib/zelvo/ha/joincluster_in_progress";
  // Where the join's PostgreSQL replica set-up keeps what a rollback needs.
  std::string JOIN_BACKUP_DIR = "/var/lib/zelvo/ha/join_cluster_backup";
  // Files generated from the node configuration for the appliance's services.
  std::string GENERATED_CONF_DIR = "/opt/zelvo/conf/generated";
  // The appliance's global settings (`config`): a mapping of sections.
  std::string GLOBAL_SETTINGS_FILE = "/opt/zelvo/conf/settings.yml";
  // This node's appliance version; a join needs the same version on the primary.
  std::string VERSION_FILE = "/opt/zelvo/VERSION";
  std::string SSH_USER = "root";
  // HA tunables (get_ha_settings); read again from the file at every call.
  Value HA_TUNABLES = Value::object();

  // Services.
  std::string SERVICE_MANAGER = "auto";  // "auto", "systemd" or "supervisor"
  std::string SERVICE_STATE_DIR = "/var/lib/zelvo/ha/services";
  std::string SERVICE_LOG_DIR = "/var/log/zelvo";
  double SERVICE_STOP_TIMEOUT = 30;  // seconds before a stopped service is killed
  // The appliance's services, started and stopped together.
  std::vector<std::string> ZELVO_SERVICES;  // default: rabbitmq-server, ES_SERVICE, php-fpm
  // Service entries added to or replacing the built-in table (see service_table.h).
  Value SERVICES = Value::object();
  std::string HA_SERVICE_PROGRAM = "/opt/zelvo/bin/ha_service";
  std::string STANDIN_PROGRAM = "/opt/zelvo/bin/zelvo-standin";

  // PostgreSQL; the defaults follow PG_VERSION.
  std::string PG_BIN_DIR;   // /usr/lib/postgresql/<PG_VERSION>/bin
  std::string PG_DATA_DIR;  // /var/lib/pgsql/<PG_VERSION>/data
  std::string PG_LOG_FILE;  // postgresql.log beside PG_DATA_DIR (the account must write it)

  // The broker (RabbitMQ).
  std::string RABBITMQ_USER = "rabbitmq";
  std::string RABBITMQ_HOME = "/var/lib/rabbitmq";
  std::string RABBITMQ_PID_FILE = "/var/lib/rabbitmq/rabbit.pid";
  // The broker's own programs, run directly as RABBITMQ_USER.
  std::string RABBITMQ_SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server";
  std::string RABBITMQCTL = "/usr/lib/rabbitmq/bin/rabbitmqctl";
};

// The settings file of this node: the variable's value when set, else kSettingsPath.
std::string settings_path();

// Reads and checks the settings; PlatformError naming the file and the key on
// any problem (missing file, bad YAML, unknown key, wrong kind, no node id).
Settings load_settings(const std::string& path);
Settings load_settings();

// The keys the settings file may hold.
const std::vector<std::string>& settings_keys();

}  // namespace ha::platform::local
