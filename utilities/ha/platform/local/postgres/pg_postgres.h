// The local PostgreSQL and the databases named by a PGConfig: connection
// checks, the allow-list in pg_hba.conf, promotion, passwords, the replica
// set-up with PostgreSQL's own tools, configuration backups, lag and details.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/platform/common.h"
#include "utilities/ha/platform/local/postgres/pg_connection.h"
#include "utilities/ha/platform/local/postgres/pg_history.h"
#include "utilities/ha/platform/local/postgres/pg_settings.h"
#include "utilities/ha/platform/node.h"
#include "utilities/ha/platform/postgres.h"
#include "utilities/ha/platform/services.h"

namespace ha::platform::local {

class LocalPostgres : public Postgres {
 public:
  // `nodes` gives the other nodes' names to block. With `services` the server
  // is stopped and started as the node's PostgreSQL service; without, with pg_ctl.
  LocalPostgres(PgContext& context, NodeTable* nodes, Services* services = nullptr)
      : ctx_(context), nodes_(nodes), services_(services) {}

  bool can_connect_to_postgresql(const Value& pg_config) override;
  std::pair<bool, std::string> check_postgres_connection(const Value& pg_config, const std::string& node_type,
                                                         bool connect_from_localhost) override;
  void verify_postgresql_credentials(const Value& pg_config, std::optional<bool> silent = {}) override;
  void stop_postgresql() override;
  void start_postgresql() override;
  std::pair<bool, Value> can_use_pg_rewind(const Value& pg_config) override;
  void validate_free_space(const Value& pg_config, bool include_data_dir, const Value& free_space_required) override;
  ReplicaSetup configure_secondary_postgres(const Value& pg_config, const std::string& status, bool fetchfreshbackup,
                                            bool is_firedrill, bool use_replication_slot, bool skip_local_backup,
                                            bool use_pg_rewind) override;
  void promote_as_master(const Value& pg_config) override;
  void restore_vantpgsql_password(const Value& pg_config, const Value& original_pwd) override;
  void take_postgresql_configuration_backup(const std::string& directory, bool include_data_dir,
                                            bool backup_mq_cert) override;
  void restore_postgresql_configuration(const Value& directory, const Value& pg_config, bool include_data_dir) override;
  void cleanup_data_dir() override;
  std::string get_postgres_details_msg() override;
  void allow_external_connection_and_replication(const std::vector<std::string>& hosts,
                                                 const Value& pg_config) override;
  void block_node_connection(const Value& node_name) override;
  void block_all_node_connections() override;
  void save_re_join_cluster_tables_to_sql_file() override;
  Value get_lag_for_current_node() override;
  std::string get_local_pg_install_password() override;
  bool recover_unfinished_join() override;

 private:
  // Removes the managed pg_hba lines of these hosts, reloads, and ends their sessions.
  void block_hosts(const std::vector<std::string>& names);
  // Makes the server re-read pg_hba.conf, through SQL or else with pg_ctl reload; a
  // stopped server reads it when it starts. PlatformError when a running server was not reached.
  void reload_local(const std::string& why);
  // Runs one of PostgreSQL's programs as the PostgreSQL account; PlatformError when it fails.
  CommandResult run_tool(const std::vector<std::string>& argv, bool as_postgres = true,
                         const std::optional<std::string>& output_file = std::nullopt);
  bool server_running();
  // Waits until this node's standby streams from its primary; PlatformError quoting
  // the server's last log lines when it does not in time.
  void wait_for_streaming(const Value& primary_pg_config);
  // Why this node, a copy of the primary's database, cannot stream from the
  // primary after a rewind; empty when it can. `local` is its pg_controldata.
  std::string why_not_streamable(PgConnection& primary, const std::map<std::string, std::string>& local);
  // How this node's stopped database stands to the primary's; nullopt when it has none.
  std::optional<Divergence> local_divergence(const ConnParams& source);
  // A copy of the data directory `from` that outlives the join; its path.
  // With `may_link`, hard links beside the data directory when `from` lies
  // there, else under discarded_data_dir (hard links where they can be).
  std::string keep_discarded_data(const std::string& from, bool may_link);
  // Tells the operator and the log what the join throws away and where the old data is kept.
  void report_discarded_writes(const Divergence& d, const ConnParams& source, const std::string& kept);
  // After a failed replica set-up: the node's own data directory and configuration back from the join backup, started.
  void put_back_own_database();
  // A join that stops before the replica set-up starts the database and the HA service it stopped again.
  void restart_what_the_join_stopped();
  // Bytes a join writes, by a directory of the file system they go to: `into_data_dir`
  // into the data directory, and the copy of the node's own data where one is made.
  Value join_space(std::int64_t into_data_dir, bool rewind);

  // The join backup (pg_join_backup.cpp). Begins it: the previous one set
  // aside, the server stopped, its configuration files (returned) and the node
  // configuration saved.
  std::map<std::string, std::string> begin_join_backup();
  // A copy of the data directory into the backup, for a rewind that changes it in place.
  void keep_copy_of_data_dir();
  // The data directory into the backup, renamed where it can be, for a base backup.
  void move_data_dir_into_join_backup();
  // From now on the data directory in place is no longer the node's own.
  void data_dir_no_longer_own();
  // Where the join made its slot, so that undoing the join removes it.
  void record_replica_slot(const ConnParams& primary, const std::string& slot_name);
  // Removes the slot that the join recorded in `backup` from the primary, best effort.
  void remove_replica_slot_of(const std::string& backup);

  PgContext& ctx_;
  NodeTable* nodes_;
  Services* services_;
  // Where cleanup_data_dir put the data directory, until a restore has put the saved one in place.
  std::optional<std::string> data_dir_aside_;
};

}  // namespace ha::platform::local
