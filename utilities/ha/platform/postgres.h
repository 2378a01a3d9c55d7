// The local PostgreSQL and the databases given by a PGConfig.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/platform/value.h"

namespace ha::platform {

// What `configure_secondary_postgres` hands back.
struct ReplicaSetup {
  Value backup_dir;  // JoinClusterBackupDir path, or absent
  Value slot_name;   // replication slot name, or absent
};

class Postgres {
 public:
  virtual ~Postgres() = default;

  // Whether that database answers. `pg_config` may be absent.
  virtual bool can_connect_to_postgresql(const Value& pg_config) = 0;
  // (valid, operator message explaining a failure).
  virtual std::pair<bool, std::string> check_postgres_connection(const Value& pg_config,
                                                                 const std::string& node_type,
                                                                 bool connect_from_localhost) = 0;
  virtual void verify_postgresql_credentials(const Value& pg_config, std::optional<bool> silent = {}) = 0;
  virtual void stop_postgresql() = 0;
  virtual void start_postgresql() = 0;
  // (whether pg_rewind can be used, free space required).
  virtual std::pair<bool, Value> can_use_pg_rewind(const Value& pg_config) = 0;
  // Stops the operation itself (exit status 1) when there is not enough space.
  virtual void validate_free_space(const Value& pg_config, bool include_data_dir, const Value& free_space_required) = 0;
  virtual ReplicaSetup configure_secondary_postgres(const Value& pg_config, const std::string& status,
                                                    bool fetchfreshbackup, bool is_firedrill,
                                                    bool use_replication_slot, bool skip_local_backup,
                                                    bool use_pg_rewind) = 0;
  // The local standby becomes a primary; nothing happens for a database that
  // is not a standby or is external.
  virtual void promote_as_master(const Value& pg_config) = 0;
  // Connecting with the password that `pg_config` carries, sets the database
  // account's password to `original_pwd`.
  virtual void restore_vantpgsql_password(const Value& pg_config, const Value& original_pwd) = 0;
  virtual void take_postgresql_configuration_backup(const std::string& directory, bool include_data_dir,
                                                    bool backup_mq_cert) = 0;
  virtual void restore_postgresql_configuration(const Value& directory, const Value& pg_config,
                                                bool include_data_dir) = 0;
  virtual void cleanup_data_dir() = 0;
  virtual std::string get_postgres_details_msg() = 0;
  virtual void allow_external_connection_and_replication(const std::vector<std::string>& hosts,
                                                         const Value& pg_config) = 0;
  virtual void block_node_connection(const Value& node_name) = 0;
  virtual void block_all_node_connections() = 0;
  virtual void save_re_join_cluster_tables_to_sql_file() = 0;
  // This node's replication lag, or absent; may raise.
  virtual Value get_lag_for_current_node() = 0;
  // The password that the local database was installed with, a per-node
  // secret read from where the platform keeps it. The leave gives it to a node
  // whose standalone configuration named an external database.
  virtual std::string get_local_pg_install_password() = 0;
  // When a join stopped half-way (its flag is still there) and its backup holds
  // this node's own database: that database and the node configuration are put
  // back and the database is started. True when that was done.
  virtual bool recover_unfinished_join() = 0;
};

}  // namespace ha::platform
