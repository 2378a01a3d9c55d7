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
#include "utilities/ha/platform/local/host/command.h"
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
  // Where a join keeps, for the operator, the old data directory of a node
  // whose own writes it discards (a replaced primary); never removed by us.
  std::string DISCARDED_DATA_DIR = "/var/lib/zelvo/ha/discarded_data";
  // Files generated from the node configuration for the appliance's services.
  std::string GENERATED_CONF_DIR = "/opt/zelvo/conf/generated";
  // Where exportconf writes this node's configuration, for a node that joins it.
  std::string EXPORT_FILE = "/opt/zelvo/conf/zelvo_export.yml";
  // The appliance's global settings (`config`): a mapping of sections.
  std::string GLOBAL_SETTINGS_FILE = "/opt/zelvo/conf/settings.yml";
  // This node's appliance version; a join needs the same version on the primary.
  std::string VERSION_FILE = "/opt/zelvo/VERSION";
  std::string SSH_USER = "root";
  // HA tunables (get_ha_settings); read again from the file at every call.
  Value HA_TUNABLES = Value::object();

  // Seconds an external program may run before it is ended and its
  // operation fails: every blocking command, and (the long limit) those that
  // copy a database (pg_basebackup, pg_rewind) or run over SSH, where the
  // other node may run a whole operation.
  double COMMAND_TIMEOUT = kDefaultCommandTimeout;
  double LONG_COMMAND_TIMEOUT = kDefaultLongCommandTimeout;
  // Seconds the local broker may take to start where a failover, leave or
  // join waits for it; a broker held up by its own cluster state is then
  // started afresh (broker_state.h).
  double MQ_START_TIMEOUT = 60;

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
  // Where the running HA service takes requests from vqadm (a Unix socket,
  // root's only), and how long vqadm waits for its answer, in seconds.
  std::string HA_SERVICE_SOCKET = "/run/zelvo/ha_service.sock";
  double HA_SERVICE_REQUEST_TIMEOUT = 300;
  std::string STANDIN_PROGRAM = "/opt/zelvo/bin/zelvo-standin";

  // PostgreSQL; the defaults follow PG_VERSION.
  std::string PG_BIN_DIR;   // /usr/lib/postgresql/<PG_VERSION>/bin
  std::string PG_DATA_DIR;  // /var/lib/pgsql/<PG_VERSION>/data
  std::string PG_LOG_FILE;  // postgresql.log beside PG_DATA_DIR (the account must write it)
  // The appliance's database account and database (the node table lives there).
  std::string PG_DB_USER = "postgres";
  std::string PG_DATABASE = "das";
  // Where this node's own server answers: a host, an address or a socket
  // directory, and its port (0: DEFAULT_PORT_PG). A PGConfig naming
  // "localhost" means this server.
  std::string PG_LOCAL_HOST = "localhost";
  double PG_LOCAL_PORT = 0;
  // Seconds: connecting, connecting to another node's database (the writers
  // that skip a database that does not answer), starting, stopping, promoting.
  double PG_CONNECT_TIMEOUT = 10;
  double PG_REMOTE_CONNECT_TIMEOUT = 3;
  // Seconds between the HA service's asks whether another node took over from
  // this primary (besides the health check's): the longest a replaced primary
  // whose network came back keeps taking writes.
  double FENCE_CHECK_INTERVAL = 10;
  double PG_SERVER_TIMEOUT = 120;
  // MB of WAL a server keeps at most for its replication slots
  // (max_slot_wal_keep_size, set where a slot is made; 0 leaves the server's
  // own), and the amount a slot may hold before the health check warns.
  double PG_SLOT_WAL_LIMIT_MB = 10240;
  double PG_SLOT_WARN_MB = 1024;
  // The password file a standby streams with (owner-only, PostgreSQL's
  // account); default .ha_primary.pgpass beside PG_DATA_DIR.
  std::string PG_PRIMARY_PASSFILE;
  // The password the local database was installed with, one line, owner-only.
  std::string PG_INSTALL_PASSWORD_FILE = "/etc/zelvo/ha/pg_install_password";
  // The node list kept outside the database, for when the node table cannot be read.
  std::string LIST_NODES_FILE = "/opt/zelvo/conf/list_nodes.json";
  // The node-table rows saved for a later re-join.
  std::string REJOIN_SQL_FILE = "/var/lib/zelvo/ha/rejoin_cluster_tables.sql";
  // The broker's certificates, saved with a PostgreSQL configuration backup.
  std::string MQ_CERT_DIR = "/etc/rabbitmq/ssl";

  // Keys, shared data and the cluster's command queue.
  // This node's appliance keys (owner-only): the active key and the encryption key.
  std::string KEYS_DIR = "/etc/zelvo/keys";
  // The data every node of a cluster shares; a joining node copies the primary's.
  std::string SHARED_DATA_DIR = "/opt/zelvo/shared";
  // Files and folders the primary copies to a node that joins (copy_common_files).
  std::vector<std::string> COMMON_FILES = {"/opt/zelvo/conf/common"};
  // Seconds after which a cluster command that a runner took and never
  // finished (the runner died or was cut off) is recorded as failed.
  double CLUSTER_COMMAND_RUN_LIMIT = 1800;
  // What the cluster parts keep for themselves: key and shared-data backups, the last health check.
  std::string CLUSTER_STATE_DIR = "/var/lib/zelvo/ha/cluster";
  // How this node reaches the others over SSH (as SSH_USER); the key may be empty for ssh's own.
  std::string SSH_KEY_FILE = "/root/.ssh/id_ed25519";
  std::string SSH_KNOWN_HOSTS = "/root/.ssh/known_hosts";
  // Where the runs of one process share one connection per node (a folder of
  // root's alone); empty: every run connects on its own.
  std::string SSH_CONTROL_DIR = "/run/zelvo-ha/ssh";
  // The administration tool, at the same path on every node.
  std::string VQADM_PROGRAM = "/usr/local/bin/vqadm";
  // The stand-ins (search service, monitoring product, API cache) keep their state here.
  std::string STANDIN_STATE_DIR = "/var/lib/zelvo/standins";
  // The port of this node's own search service.
  int LOCAL_ES_PORT = 9200;

  // The broker (RabbitMQ).
  std::string RABBITMQ_USER = "rabbitmq";
  std::string RABBITMQ_HOME = "/var/lib/rabbitmq";
  std::string RABBITMQ_PID_FILE = "/var/lib/rabbitmq/rabbit.pid";
  // The broker's own programs, run directly as RABBITMQ_USER.
  std::string RABBITMQ_SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server";
  std::string RABBITMQCTL = "/usr/lib/rabbitmq/bin/rabbitmqctl";
  // Erlang's light client, for read-only questions to a broker node.
  std::string ERL_CALL = "/usr/bin/erl_call";
  // The broker's environment file (node name, addresses, ports, data folders),
  // read by the server and by rabbitmqctl alike.
  std::string RABBITMQ_CONF_ENV_FILE = "/etc/rabbitmq/rabbitmq-env.conf";
  // The broker account the appliance's services log in with; its password is MQ_PWD.
  std::string RABBITMQ_APP_USER = "zelvo";

  // The SME feature: whether it is on for this node, and the routers that the
  // appliance has registered (none by default).
  bool SME_EMBEDDED = false;
  std::vector<std::string> SME_ROUTERS;

  // The firewall: where our own nftables table and its allowed entries live,
  // and whether this node owns its network namespace, so that the table may
  // be applied. An appliance and each test host set FIREWALL_APPLY; on a
  // developer's or CI machine, which shares its network with everything else
  // there, the table is only checked (nft -c).
  std::string FIREWALL_DIR = "/var/lib/zelvo/ha/firewall";
  bool FIREWALL_APPLY = false;
};

// The settings file of this node: the variable's value when set, else kSettingsPath.
std::string settings_path();

// Reads and checks the settings; PlatformError naming the file and the key on
// any problem (missing file, bad YAML, unknown key, wrong kind, no node id).
Settings load_settings(const std::string& path);
Settings load_settings();
// The same checks on a document already read; `path` names it in errors.
Settings settings_from_document(const Value& doc, const std::string& path);

// The keys the settings file may hold.
const std::vector<std::string>& settings_keys();

}  // namespace ha::platform::local
