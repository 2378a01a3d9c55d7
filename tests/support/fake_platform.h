// A recording platform for handler tests.
//
// Every platform operation the handler calls is appended to one ordered
// journal with its arguments (named as the operations name them), then
// answered from what the test scripted for that operation, or from a plain
// default. Console lines, standard output and log lines are captured too, and
// log lines also enter the journal ("logger.info", ...), so a test can check
// the order of calls and messages in one place.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "utilities/ha/platform/platform.h"

namespace ha::testing {

using namespace ha::platform;

struct Call {
  std::string op;
  Value args;  // mapping: argument name -> value
};

class FakePlatform : public NodeTable,
                     public ConfigStore,
                     public Engine,
                     public Slots,
                     public Services,
                     public Postgres,
                     public Elasticsearch,
                     public Broker,
                     public SharedData,
                     public Ssh,
                     public Host,
                     public Console,
                     public Health,
                     public Monitoring,
                     public Scheduler {
 public:
  FakePlatform();
  ~FakePlatform() override;

  Platform& platform() { return bundle_; }
  Constants consts;

  // ---- scripting ----
  using Responder = std::function<Value(const Value& args)>;
  // Answers every call of `op` (until replaced).
  void on(const std::string& op, Responder responder);
  void returns(const std::string& op, Value result);
  // Answers the next call of `op` only; queued answers come before `on`/`returns`.
  void on_once(const std::string& op, Responder responder);
  void returns_once(const std::string& op, Value result);
  template <class E = PlatformError>
  void throws(const std::string& op, std::string message = "scripted failure") {
    on(op, [message](const Value&) -> Value { throw E(message); });
  }
  template <class E = PlatformError>
  void throws_once(const std::string& op, std::string message = "scripted failure") {
    on_once(op, [message](const Value&) -> Value { throw E(message); });
  }
  // The operation ends the process with `status`.
  void exits(const std::string& op, int status);
  // Operator answers to take_yes_no_input, in order; the empty answer when none is left.
  std::deque<std::string> answers;

  // ---- state behind the defaults ----
  Value current_config = Value::object();             // read_config_file()
  std::map<std::string, Value> config_files;          // read_config_file(path)
  std::set<std::string> dirs, files;                  // file-system tests
  std::map<std::string, unsigned> file_modes;         // permissions of files the handler created
  std::vector<std::string> search_path;               // module_search_path()
  struct Job {
    std::int64_t minutes;
    std::function<void()> run;
  };
  std::vector<Job> jobs;                              // the scheduler's jobs

  // ---- captures ----
  std::vector<Call> journal;
  struct Line {
    std::string kind;  // "error", "warning", "note"
    std::string text;
  };
  std::vector<Line> console_lines;
  std::vector<std::string> stdout_lines;
  struct LogLine {
    std::string level;  // "debug", "info", "warning", "error"
    std::string text;
  };
  std::vector<LogLine> logs;
  // Forgets what was called and written (the journal, console and standard
  // output lines, log lines), keeping the scripting and the state behind the
  // defaults: for the next case of a table.
  void clear_captures();

  // ---- journal queries ----
  std::vector<std::string> ops() const;
  // Operation names in order, leaving out those in `skip` (e.g. log lines).
  std::vector<std::string> ops_without(const std::set<std::string>& skip) const;
  // Operation names in order, leaving out the log lines.
  std::vector<std::string> ops_without_logs() const;
  std::vector<Call> calls(std::string_view op) const;
  std::size_t count(std::string_view op) const;
  bool called(std::string_view op) const { return count(op) > 0; }
  // Arguments of the only call of `op`; fails the test when it was not called exactly once.
  Value args_of(std::string_view op) const;
  // Position of the first call of `op` in the journal, or -1.
  long index_of(std::string_view op) const;
  std::vector<std::string> log_texts(std::string_view level) const;
  std::vector<std::string> console_texts(std::string_view kind) const;
  std::string dump() const;

  // ---- NodeTable ----
  Value get_cluster_nodes(bool is_active = false, bool is_primary = false) override;
  Value get_cluster_node(const Value& node_id, bool fetchMetadata = false) override;
  Value get_node_from_db_or_list_node_file() override;
  Value get_other_cluster_nodes() override;
  Value get_other_nodes_from_list_nodes_json() override;
  std::vector<std::string> get_other_cluster_node_hostnames() override;
  Value get_node_list(bool is_active, bool is_primary, bool is_get_count, bool list_nodes_in_json_output) override;
  bool is_primary() override;
  bool is_secondary() override;
  bool is_passive() override;
  void add_or_update_node(const std::string& node_name, const NodeRow& row) override;
  void update_node(const Value& node_id, const NodeColumns& columns) override;
  void update_node_in_remote_db(const Value& comment, const Value& pg_config, const Value& status,
                                const Value& role) override;
  void update_comment_in_remote_db(const Value& comment, const Value& pg_config) override;
  void mark_other_nodes_as_faulted() override;
  void mark_other_nodes_as_faulted(const Value& pg_config) override;
  void remove_cluster_node(const Value& nodeId) override;
  void remove_other_node_entries_from_db() override;
  void add_cluster_command(const std::string& command_type, const std::string& command_line) override;
  void run_joincluster_api_on_other_cluster_nodes(const Value& other_nodes, bool interactive,
                                                  const Value& takeover_payload) override;
  void update_node_name(const std::string& node_name) override;

  // ---- ConfigStore ----
  Value read_config_file() override;
  Value read_config_file(const std::string& conffile) override;
  void update_current_config(const Value& config, const std::optional<std::string>& file_path = {}) override;
  void update_current_config_for_join_cluster(const Value& primary_config, const std::string& status) override;
  void save_yaml(const std::string& path, const Value& config) override;
  void take_default_config_backup() override;
  void restore_default_conf_file() override;
  void remove_backedup_default_config_file(const std::optional<std::string>& path = {}) override;
  bool ch_generate_files(const std::optional<std::string>& status = {},
                         std::optional<bool> ignore_failure = {}) override;
  Value exportconf() override;
  void save_current_node_details_for_firedrill(const std::string& directory) override;
  void save_current_node_details_for_suspend_cluster(const std::string& directory) override;
  Value get_current_node_details_for_firedrill(const std::string& directory) override;
  Value get_current_node_details_for_suspend_cluster(const std::string& directory) override;
  Value get_ha_settings() override;
  Value global_settings() override;

  // ---- Engine ----
  void refresh_engine(const std::optional<Value>& pg_config = {}) override;
  std::unique_ptr<QueryEngine> get_engine_for_config(const Value& db_config) override;

  // ---- Slots ----
  Value get_slot_name(const Value& record) override;
  void delete_slot(const Value& pg_config, const Value& slot_name) override;
  void create_temp_slot(const std::string& slot_name) override;
  void create_other_nodes_slot(const Value& other_nodes) override;
  void cleanup_inactive_slots() override;
  Value get_primary_slot_name_from_conf_file(const std::optional<std::string>& path = {}) override;

  // ---- Services ----
  void enable_and_start_service(const std::string& name) override;
  void enable_service(const std::string& name) override;
  void start_service(const std::string& name) override;
  void stop_service(const std::string& name) override;
  void restart_service(const std::string& name) override;
  void start_all_zelvo_services() override;
  void stop_all_zelvo_services() override;
  std::vector<std::string> get_zelvo_services_list() override;
  void threaded_service_op(const std::string& operation, const std::vector<std::string>& services) override;
  void handle_services_for_secondary(const std::string& status, const Value& is_external_db,
                                     bool firedrill_restore) override;
  void handle_services_for_takeover(const Value& is_external_db,
                                    const std::optional<Value>& is_firedrill = {}) override;

  // ---- Postgres ----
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

  // ---- Elasticsearch ----
  void validate_es_credentials(const Value& es_section) override;
  void restore_password_es(const Value& es_section) override;
  void point_localhost_es(const Value& current_config, Value& standalone_config, bool flag) override;
  CommandResult reindex_elasticsearch() override;

  // ---- Broker ----
  bool validate_rabbitmq_cluster_requirements(const Value& primary_host, const Value& mq_node_name,
                                              const Value& erlang_cookie, const Value& mq_tls_port) override;
  void create_mq_ha_policies() override;
  void refresh_mq_certs() override;
  void flush_rabbitmq_database() override;
  void sync_local_mq_password(const Value& config) override;
  bool is_local_rabbitmq_app_running() override;
  bool router_entry_exists_in_db() override;
  bool is_sme_embedded() override;

  // ---- SharedData ----
  void sync_shared_data(const std::string& status) override;
  void share_keys() override;
  void backup_encryption_key() override;
  void restore_encryption_key() override;
  void remove_backedup_encryption_key() override;
  void restore_appliance_keys() override;
  void restore_shared_data() override;
  void import_active_key_for_join_cluster(const Value& primary_config) override;

  // ---- Ssh ----
  Value get_ssh_config(const Value& config, const Value& primary_node, const Value& primary_node_ssh_key) override;
  Value get_default_ssh_details() override;
  Value get_primary_config_using_ssh(const Value& ssh_details) override;
  void whitelist_on_remote_server(const Value& ssh_details, bool flag) override;

  // ---- Host ----
  CommandResult execute_cmd(const std::string& command_line, const ExecOptions& options = {}) override;
  CommandResult execute_cmd(const std::vector<std::string>& argv, const ExecOptions& options = {}) override;
  CommandResult clear_api_cache() override;
  CommandResult clear_api_cache_with_retries(int retries) override;
  std::string get_ha_format_timestamp() override;
  std::string get_fqdn() override;
  void validate_version(const Value& primary_server) override;
  void validate_hostnames(const std::vector<std::string>& hosts) override;
  void sleep(double seconds) override;
  std::string uuid4_hex() override;
  bool path_exists(const std::string& path) override;
  bool is_file(const std::string& path) override;
  bool is_dir(const std::string& path) override;
  void make_dirs(const std::string& path) override;
  void create_private_file(const std::string& path) override;
  void remove_file(const std::string& path) override;
  void assign_owner_perm(const std::string& path) override;
  void cleanup_backup_dir() override;
  void create_joincluster_flagfile() override;
  void remove_joincluster_flagfile() override;
  bool is_previous_joincluster_successfully_finished() override;
  void open_hosts_and_ports_in_firewall(const std::vector<std::string>& hosts, const Value& ports) override;
  std::vector<std::string>& module_search_path() override;

  // ---- Console ----
  void print_error(const std::string& text) override;
  void print_warning(const std::string& text) override;
  void print_note(const std::string& text) override;
  std::string take_yes_no_input(const std::optional<std::string>& warning,
                                const std::optional<std::string>& validation_msg = {}) override;
  void write_stdout(const std::string& text) override;
  std::shared_ptr<spdlog::logger> get_ha_logger(const std::string& module_name) override;

  // ---- Health, Monitoring ----
  void monitor_cluster_health(std::optional<bool> notify_failure = {}) override;
  bool is_vistrel_installed() override;
  void refresh_vistrel_config(std::optional<bool> refresh_primary = {}) override;

  // ---- Scheduler ----
  void every_minutes(std::int64_t minutes, std::function<void()> job) override;
  void clear() override;
  void replace_all(std::int64_t minutes, std::function<void()> job) override;

  // Records the call and gives the scripted (or default) answer. Public so
  // that test doubles built on the fake can journal calls of their own.
  Value call(const std::string& op, Value args = Value::object());

 private:
  Platform bundle_;
  std::map<std::string, Responder> always_;
  std::map<std::string, std::deque<Responder>> once_;
  std::map<std::string, Value> defaults_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Runs `fn`; the exit status it ended the process with, or nothing when it returned.
std::optional<int> exit_status_of(const std::function<void()>& fn);

// Value helpers for building test data.
Value strings(const std::vector<std::string>& v);

}  // namespace ha::testing
