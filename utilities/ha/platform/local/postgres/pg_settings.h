// Where this node's PostgreSQL lives and how the platform reaches it.
//
// The local platform fills these from its settings file; tests point them at
// servers of their own. Nothing here holds a password: passwords come from the
// node's configuration (PG_PWD of a PGConfig) at the time of each call.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <string>

#include "utilities/ha/platform/common.h"
#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/value.h"

namespace ha::platform::local {

struct PgSettings {
  // Server programs and the data directory.
  std::string bin_dir = "/usr/lib/postgresql/15/bin";
  std::string data_dir = "/var/lib/pgsql/15/data";
  // The operating-system account that owns the data directory and runs the tools.
  std::string os_user = "postgres";

  // The database account the appliance uses, and its database (node table included).
  std::string db_user = "postgres";
  std::string database = "das";

  // This node's own server: a host name, an address or a socket directory,
  // and its port. A PGConfig whose PG_HOST is "localhost" (or empty) means this server.
  std::string local_host = "localhost";
  int local_port = 5432;
  // The port of a PGConfig that names none, and of the primary in get_engine_for_config.
  int default_port = 5432;

  // Seconds to wait for a connection; the writers to another node's database use the short one.
  int connect_timeout = 10;
  int remote_connect_timeout = 3;
  // The most WAL, in MB, a server keeps for its replication slots
  // (max_slot_wal_keep_size, set where the platform makes a slot; 0 leaves the
  // server's own); a slot holding more than the warning amount is reported by
  // the health check.
  int slot_wal_limit_mb = 10240;
  int slot_warn_mb = 1024;
  // Seconds to wait for a start, a stop, a promotion.
  int server_timeout = 120;

  // The node list kept outside the database (ListNodesFile), read when the node table cannot be.
  std::string list_nodes_file = "/opt/zelvo/conf/list_nodes.json";
  // What a join saves for its rollback (JoinClusterBackupDir).
  std::string join_backup_dir = "/var/lib/zelvo/ha/join_cluster_backup";
  // The marker of a join in progress (JoinClusterFlagFile), and the node
  // configuration a join rewrites; empty: none (an unfinished join is not looked for).
  std::string join_flag_file;
  std::string node_config_file;
  // Where a join keeps the old data directory of a node whose own writes it discards.
  std::string discarded_data_dir = "/var/lib/zelvo/ha/discarded_data";
  // The node-table rows saved for a later re-join.
  std::string rejoin_sql_file = "/var/lib/zelvo/ha/rejoin_cluster_tables.sql";
  // The password file a standby reads to stream from its primary (owner-only, outside the data directory).
  std::string primary_passfile = "/var/lib/pgsql/15/.ha_primary.pgpass";
  // Where pg_ctl writes the server's start-up output.
  std::string server_log = "/var/lib/pgsql/15/pg_ctl.log";
  // The password the local database was installed with (owner-only; one line).
  std::string install_password_file = "/etc/zelvo/ha/pg_install_password";
  // RabbitMQ certificates saved with a configuration backup.
  std::string mq_cert_dir = "/etc/rabbitmq/ssl";

  std::string pg_hba_file() const { return data_dir + "/pg_hba.conf"; }
  std::string tool(const std::string& name) const { return bin_dir + "/" + name; }
};

// What the PostgreSQL parts of the platform share.
struct PgContext {
  PgSettings settings;
  // SELF_NODE_ID and the other per-node constants.
  const Constants* consts = nullptr;
  // The node's current configuration (NodeConfig), read at the time of each call.
  std::function<Value()> current_config;
  mutable std::shared_ptr<spdlog::logger> logger;
  // Gives the logger on first use when `logger` is not set (the log file opens lazily).
  std::function<std::shared_ptr<spdlog::logger>()> get_logger;
  // Operator messages and standard output (the node listing, a refusal for lack of space).
  Console* console = nullptr;
  // Told every password the PostgreSQL parts use, so that no log line carries one.
  std::function<void(const std::string&)> add_secret;
  // Told, with the status, that the node begins to turn into a replica (the
  // rest of the node's hand-over to that role may begin alongside), and that
  // this failed and the node's own database is back (so is the rest, then).
  std::function<void(const std::string&)> replica_setup_begins;
  std::function<void(const std::string&)> replica_setup_failed;

  Value self_node_id() const;
  // The current configuration's POSTGRES_SECTION (absent when there is none).
  Value current_pg_config() const;
  spdlog::logger& log() const;
  Console& out() const;
  void secret(const std::string& password) const {
    if (add_secret && !password.empty()) add_secret(password);
  }
};

}  // namespace ha::platform::local
