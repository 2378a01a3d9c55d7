// Joining the cluster: the active primary, the join's checks, the secondary
// join, its rollback and the broker membership commands.
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utilities/ha/handler/module.h"

namespace ha::handler {

// ---- The active primary ----

void ZelvoHAHandler::configure_as_active_primary(const std::string& node_name) {
  const Value primaries = P().node.get_cluster_nodes(true, true);
  // A failed read gives no list; deciding on it would register a second primary.
  if (!primaries.is_array()) throw std::runtime_error("could not read the active primaries from the node table");
  if (!primaries.empty()) {
    const Value first_id = at(primaries[0], "nodeId");
    P().console.print_error(format_message(mconsts_79, first_id));
    // Nothing to do only when this node is the one and only active primary.
    if (equals(first_id, C().SELF_NODE_ID) && primaries.size() == 1) exit_process(0);
    exit_process(1);
  }
  if (P().node.is_secondary() || P().node.is_passive()) {
    P().console.print_error(S(mconsts_80));
    exit_process(1);
  }
  log_info(S(mconsts_18));
  // The row exists before the HA service starts; the keys are shared last.
  P().node.add_or_update_node(node_name, NodeRow{.role = VQConstants::VQ_NODE_ROLE_PRIMARY,
                                                 .status = VQConstants::VQ_NODE_ACTIVE,
                                                 .comment = "primary server"});
  P().services.enable_and_start_service(C().HA_SERVICE);
  P().shared_data.share_keys();
  log_info(S(mconsts_19));
}

// ---- Local PostgreSQL checks ----

void ZelvoHAHandler::check_postgres_service(const Value& pg_config, const std::string& node_type,
                                            bool connect_from_localhost) {
  const auto [valid, error] = P().postgres.check_postgres_connection(pg_config, node_type, connect_from_localhost);
  if (!valid) {
    P().console.print_error(error);
    exit_process(1);
  }
}

namespace {

// The lines of a text, split at every line break a text's line splitting
// knows: LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS and PS (the last three in
// their UTF-8 form). No empty last line after a final break.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto end_line = [&](std::size_t break_length) {
    lines.push_back(line);
    line.clear();
    i += break_length;
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < n ? static_cast<unsigned char>(text[i + k]) : 0u; };
    if (c == '\r' && next(1) == '\n') {
      end_line(2);
    } else if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      end_line(1);
    } else if (c == 0xC2 && next(1) == 0x85) {
      end_line(2);
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      end_line(3);
    } else {
      line += text[i];
      ++i;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

void ZelvoHAHandler::has_non_postgres_owner() {
  try {
    // Only platform constants go into this shell line; the shell is needed for
    // the variable and its expansion.
    const std::string command =
        "PGDATA=\"/var/lib/pgsql/" + text_form(C().PG_VERSION) + "/data\"; find \"$PGDATA\" -printf \"%u:%g %p\n\"";
    const CommandResult result = P().host.execute_cmd(command, {.ignore_failure = false});
    if (result.code != 0) {
      log_error("Ownership-check command failed: " + result.err);
      exit_process(1);
    }
    const std::string owner = text_form(C().PG_OS_USER) + ":" + text_form(C().PG_OS_USER);
    std::vector<std::string> wrongly_owned;
    for (const auto& line : split_lines(result.out)) {
      const auto blank = line.find(' ');
      if (blank == std::string::npos) continue;  // no owner and path: neither right nor wrong
      if (line.substr(0, blank) != owner) wrongly_owned.push_back(line);
    }
    if (!wrongly_owned.empty()) {
      P().console.print_error(S(FILE_PERMISSION_ERROR));
      log_error("Files NOT owned by postgres:");
      for (const auto& line : wrongly_owned) log_error("  " + line);
      exit_process(1);
    }
  } catch (const std::exception& e) {
    // ProcessExit is no std::exception: the exits above pass through.
    log_error(std::string("Unexpected error: ") + e.what());
    exit_process(1);
  }
}

// ---- Server-setting comparison ----

Value ZelvoHAHandler::modify_pg_response(const Value& pg_res) {
  if (!pg_res.is_array()) throw TypeError("the settings query gave no rows");
  Value settings = Value::object();
  for (const auto& row : pg_res) {
    if (!row.is_object()) throw TypeError("a row of the settings query has no columns");
    Value entry = Value::object();
    for (const auto& [column, value] : row.items()) entry[column] = value;
    const Value& name = at(entry, "name");
    settings[name.is_string() ? name.get<std::string>() : text_form(name)] = entry;
  }
  return settings;
}

namespace {

constexpr std::string_view kSettingsQuery =
    "\n                select name,setting,unit from pg_settings where name in "
    "('max_connections','max_worker_processes');\n                ";

// The "setting" column of that setting's row; absent when there is none.
Value setting_of(const Value& settings, const char* name) {
  const Value* row = find(settings, name);
  if (!row || !row->is_object()) return nullptr;
  return get(*row, "setting");
}

bool present_and_non_empty(const Value& v) {
  return !is_absent(v) && !(v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

void ZelvoHAHandler::compare_pg_variables(const Value& primary_config, const Value& secondary_config) {
  const Value primary_db{
      {"pg_host", get(primary_config, PG_HOST)}, {"pg_password", get(primary_config, PG_PWD)}, {"pg_database", "das"}};
  // This node's database is always reached on localhost, whatever its PG_HOST says.
  const Value secondary_db{
      {"pg_host", "localhost"}, {"pg_password", get(secondary_config, PG_PWD)}, {"pg_database", "das"}};
  log_info("Comparing postgresql conf variables with " + text_form(get(primary_config, PG_HOST)) + " node.");
  if (truthy(get(primary_config, PG_EXTERNAL)) || truthy(get(secondary_config, PG_EXTERNAL))) {
    log_info("Postgresql is external, so skipping the pg conf variables comparison.");
    return;
  }
  const std::string query(kSettingsQuery);
  const Value primary_settings = modify_pg_response(P().engine.get_engine_for_config(primary_db)->execute(query));
  const Value secondary_settings = modify_pg_response(P().engine.get_engine_for_config(secondary_db)->execute(query));

  for (const char* name : {"max_connections", "max_worker_processes"}) {
    const Value primary_value = setting_of(primary_settings, name);
    const Value secondary_value = setting_of(secondary_settings, name);
    if (!present_and_non_empty(primary_value) || !present_and_non_empty(secondary_value)) continue;
    // The future replica needs at least the primary's values.
    if (to_whole_number(secondary_value) < to_whole_number(primary_value)) {
      P().console.print_error("The value for the " + std::string(name) +
                              " postgresql conf variable should be greater or equal in secondary node than primary "
                              "node.\nSecondary node value: " +
                              text_form(secondary_value) + "\nPrimary node value: " + text_form(primary_value));
      exit_process(1);
    }
  }
}

// ---- The secondary join ----

namespace {

// The name of the primary server: MQ_HOST_PRIMARY whenever the key is there,
// whatever it holds; MQ_HOST only when the key is missing.
Value primary_server_of(const Value& primary_mq_section) {
  if (has_key(primary_mq_section, MQ_HOST_PRIMARY)) return get(primary_mq_section, MQ_HOST_PRIMARY);
  return get(primary_mq_section, MQ_HOST);
}

// The server's name goes into node comments; anything but a text stops the join.
const std::string& server_name_text(const Value& primary_server) {
  if (!primary_server.is_string())
    throw TypeError("the primary server's name is not a text: " + text_form(primary_server));
  return primary_server.get_ref<const std::string&>();
}

std::string rejoin_file_in(const std::string& directory) { return directory + "/" + "db_config.yml"; }

}  // namespace

void ZelvoHAHandler::configure_as_secondary_node(const Value& primary_config, const std::string& node_name,
                                                 const std::string& status, const SecondaryNodeOptions& options) {
  Value slot_name;
  Value BACKUP_DIR;
  bool skip_mq_cluster = false;

  Value is_external_db = get(at(primary_config, POSTGRES_SECTION), PG_EXTERNAL);
  // The data directory is about to be replaced only with a local database.
  if (!truthy(is_external_db)) this->has_non_postgres_owner();

  try {
    P().shared_data.import_active_key_for_join_cluster(primary_config);
  } catch (const std::exception&) {
    P().console.print_error(S(mconsts_180));
    exit_process(1);
  }

  const Value primary_server = primary_server_of(at(primary_config, MQ_SECTION));
  P().host.validate_version(primary_server);
  // Taken before the join changes anything; used for the warning at the end.
  const bool is_sme_enabled_on_current_node = P().mq.is_sme_embedded();
  const std::string current_server_hostname = P().host.get_fqdn();
  // Only a node that was the primary when the join began goes back to being
  // one; a drill restore is never undone.
  const bool can_rollback = options.firedrill_restore ? false : P().node.is_primary();

  if (equals(primary_server, Value(current_server_hostname))) {
    P().console.print_error(S(mconsts_159));
    exit_process(1);
  }

  std::string comment = JOINING_CLUSTER_STATE + server_name_text(primary_server);
  if (options.firedrill_restore) comment += " after firedrill is complete";

  Value current_config = P().conf.read_config_file();
  {
    Value& current_pg_config = at(current_config, POSTGRES_SECTION);
    // A node that once stood alone with a local database and whose database is
    // down: bring it up so that the in-progress comment reaches it.
    if (!truthy(get(current_pg_config, PG_EXTERNAL)) && P().host.path_exists(C().DEFAULT_ZELVO_CONN_FILE) &&
        !P().postgres.can_connect_to_postgresql(current_pg_config)) {
      P().services.enable_and_start_service(C().POSTGRES_SERVICE);
      current_pg_config[PG_HOST] = "localhost";  // in memory only
      P().engine.refresh_engine(current_pg_config);
    }
  }

  // This reading decides every later branch.
  is_external_db = get(at(primary_config, POSTGRES_SECTION), PG_EXTERNAL);

  if (status == "active") {
    const Value& primary_mq_section = at(primary_config, MQ_SECTION);
    const Value primary_host = get(primary_mq_section, MQ_HOST_PRIMARY);
    const Value mq_node_name = get(primary_mq_section, NODENAME);
    const Value erlang_cookie = get(primary_mq_section, ERLANG_COOKIE);
    // A resumed node whose saved configuration names no broker primary stays
    // out of the broker cluster.
    if (options.resume_cluster && !truthy(primary_host) && !truthy(mq_node_name) && !truthy(erlang_cookie)) {
      skip_mq_cluster = true;
    } else {
      const Value mq_tls_port = get(primary_mq_section, MQ_TLS_PORT);
      if (P().mq.validate_rabbitmq_cluster_requirements(primary_host, mq_node_name, erlang_cookie, mq_tls_port)) {
        log_info("Validation successful. This node can join " + text_form(primary_host) + ".");
      } else {
        log_error("RabbitMQ requirements failed. Aborted join cluster.");
        exit_process(1);
      }
    }
  }

  const Value& primary_pg_config = at(primary_config, POSTGRES_SECTION);
  P().es.validate_es_credentials(at(primary_config, ELASTICSEARCH_SECTION));
  P().postgres.verify_postgresql_credentials(primary_pg_config);

  // Still on the database the engine points at now: the node's own, unless a
  // caller left it elsewhere. A failed write must not stop the join.
  try {
    P().node.update_node(C().SELF_NODE_ID, {.comment = Value(comment)});
  } catch (const std::exception& e) {
    log_debug(e.what());
    log_warning(format_message(mconsts_115, get(at(current_config, POSTGRES_SECTION), PG_HOST)));
  }

  P().engine.refresh_engine(primary_pg_config);
  if (!options.firedrill_restore) P().services.stop_service(C().HA_SERVICE);
  P().host.create_joincluster_flagfile();

  if (!truthy(is_external_db)) {
    const Value& pg_config = primary_pg_config;
    bool use_pg_rewind = false;
    Value free_space_required;
    // A fresh base backup replaces the data directory anyway: no rewind to weigh.
    if (!options.fetchfreshbackup) {
      P().postgres.stop_postgresql();
      std::tie(use_pg_rewind, free_space_required) = P().postgres.can_use_pg_rewind(pg_config);
    }
    P().postgres.validate_free_space(pg_config, false, free_space_required);
    const ReplicaSetup replica = P().postgres.configure_secondary_postgres(pg_config, status, options.fetchfreshbackup,
                                                                           false, options.use_replication_slot,
                                                                           options.skip_local_backup, use_pg_rewind);
    BACKUP_DIR = replica.backup_dir;
    slot_name = replica.slot_name;
  }

  P().conf.take_default_config_backup();
  log_info(S(mconsts_21));
  P().engine.refresh_engine(primary_pg_config);
  P().conf.update_current_config_for_join_cluster(primary_config, status);
  // A passive secondary stays outside the broker cluster; only its certificates follow the primary.
  if (status == "passive") P().mq.refresh_mq_certs();

  // From here a failure is undone (when allowed) and ends the process. A
  // requested exit is no std::exception and passes through untouched.
  try {
    if (truthy(is_external_db)) P().shared_data.backup_encryption_key();
    P().shared_data.sync_shared_data(status);

    if (options.firedrill_restore) {
      rejoin_mq_cluster(status, rejoin_file_in(C().TEST_DR_BACKUP_DIR_TOP));
    } else if (options.resume_cluster) {
      if (!skip_mq_cluster)
        rejoin_mq_cluster(status, rejoin_file_in(C().SUSPEND_CLUSTER_BACKUP_DIR_TOP.get<std::string>()));
    } else {
      join_mq_cluster(primary_config, status, can_rollback, BACKUP_DIR);
    }

    // The primary copies the common files over; the join does not wait for it.
    P().host.execute_cmd(M().share_common_files_cmd, {.is_blocking = false, .use_shell = false});
    P().services.restart_service("php-fpm");

    const CommandResult cache = P().host.clear_api_cache();
    if (cache.code != 0) {
      P().console.print_error(S(mconsts_83));
      if (can_rollback) rollback_join_cluster(BACKUP_DIR);
      exit_process(1);
    }

    P().services.handle_services_for_secondary(status, is_external_db, options.firedrill_restore);

    std::string final_comment = JOINED_CLUSTER_STATE + server_name_text(primary_server);
    if (options.firedrill_restore) final_comment = "Firedrill is complete. " + final_comment;
    Value nodeMetadata = Value::object();
    if (truthy(slot_name)) nodeMetadata["slot_name"] = slot_name;
    // The engine points at the primary's database: the row is registered there.
    P().node.add_or_update_node(node_name, NodeRow{.role = VQConstants::VQ_NODE_ROLE_SECONDARY,
                                                   .status = status,
                                                   .comment = final_comment,
                                                   .nodeMetadata = nodeMetadata});

    if (!P().conf.ch_generate_files(status, true)) {
      if (can_rollback) rollback_join_cluster(BACKUP_DIR);
      exit_process(1);
    }
    // Only now does the join count as finished.
    P().host.remove_joincluster_flagfile();
    if (!options.firedrill_restore) P().services.start_service(C().HA_SERVICE);

    if (P().vistrel.is_vistrel_installed()) {
      // A join that a new primary requested over the API leaves the primary's side alone.
      const bool refresh_primary = !options.is_join_cluster_over_api;
      P().vistrel.refresh_vistrel_config(refresh_primary);
    }
    if (!truthy(is_external_db)) P().slots.cleanup_inactive_slots();
    P().host.cleanup_backup_dir();

    if (!is_sme_enabled_on_current_node && P().mq.router_entry_exists_in_db())
      P().console.print_warning(format_message(MCONSTS_SME_NOT_ENABLED_ON_NODE, node_name));
  } catch (const std::exception& e) {
    log_debug(e.what());
    if (can_rollback) rollback_join_cluster(BACKUP_DIR);
    exit_process(1);
  }
}

// ---- The join entry points ----

namespace {

// What tells the two entry points apart.
struct EntryPoint {
  bool active;
  std::string_view already_joined_note;
  std::string_view start_message;
  std::string_view end_message;
};

constexpr EntryPoint kPassiveEntry{false, mconsts_70, mconsts_22, mconsts_23};
constexpr EntryPoint kActiveEntry{true, mconsts_71, mconsts_24, mconsts_25};

void join_as(ZelvoHAHandler& handler, const EntryPoint& entry, const Value& config, const std::string& node_name,
             const std::string& status, const JoinOptions& options) {
  if (entry.active) P().console.print_warning(S(WARNING_JOIN_CLUSTER));

  const Value current_config = P().conf.read_config_file();
  handler.check_postgres_service(at(current_config, POSTGRES_SECTION), "current", true);
  const Value current_mq_host_primary = get(at(current_config, MQ_SECTION), MQ_HOST_PRIMARY);

  const Value ssh_details = P().ssh.get_ssh_config(config, options.primary_node, options.primary_node_ssh_key);
  Value primary_config;
  if (is_absent(ssh_details)) {
    primary_config = config;
  } else {
    primary_config = P().ssh.get_primary_config_using_ssh(ssh_details);
    P().ssh.whitelist_on_remote_server(ssh_details, false);
  }

  // A comparison that cannot be made does not stop the join; a refusal ends
  // the process, which this guard never intercepts.
  try {
    handler.compare_pg_variables(at(primary_config, POSTGRES_SECTION), at(current_config, POSTGRES_SECTION));
  } catch (const std::exception& e) {
    log_error(std::string("Error in comparing pg variables: ") + e.what());
  }

  const Value requested_mq_host_primary = get(at(primary_config, MQ_SECTION), MQ_HOST_PRIMARY);

  if (entry.active) {
    // Also when the node then turns out to be joined already.
    const Value hosts = get_or_absent(get(primary_config, CLUSTER_SECTION), EXISTING_NODES);
    if (truthy(hosts)) {
      log_info(format_message(mconsts_3_a, hosts));
      if (!hosts.is_string()) throw TypeError("the primary's existing nodes are not a text: " + text_form(hosts));
      handler.whitelist(hosts.get<std::string>());
    }
  }

  const bool role_matches = entry.active ? P().node.is_secondary() : P().node.is_passive();
  if (role_matches && P().host.is_previous_joincluster_successfully_finished() &&
      equals(current_mq_host_primary, requested_mq_host_primary)) {
    P().console.print_note(S(entry.already_joined_note));
    exit_process(0);
  }

  log_info(S(entry.start_message));
  handler.configure_as_secondary_node(primary_config, node_name, status,
                                      {.fetchfreshbackup = options.fetchfreshbackup,
                                       .firedrill_restore = options.firedrill_restore,
                                       .use_replication_slot = options.use_replication_slot,
                                       .skip_local_backup = options.skip_local_backup,
                                       .is_join_cluster_over_api = options.is_join_cluster_over_api,
                                       .resume_cluster = options.resume_cluster});
  log_info(S(entry.end_message));
}

}  // namespace

void ZelvoHAHandler::configure_as_passive_secondary(const Value& config, const std::string& node_name,
                                                    const std::string& status, const JoinOptions& options) {
  join_as(*this, kPassiveEntry, config, node_name, status, options);
}

void ZelvoHAHandler::configure_as_active_secondary(const Value& config, const std::string& node_name,
                                                   const std::string& status, const JoinOptions& options) {
  join_as(*this, kActiveEntry, config, node_name, status, options);
}

// ---- Join rollback ----

void rollback_join_cluster(const Value& BACKUP_DIR) {
  Module& m = M();
  // Once per process: tested and set with nothing in between, so a rollback
  // that fails half-way is never started a second time.
  if (m.rollback_executed_at_least_once) return;
  m.rollback_executed_at_least_once = true;
  log_info(S(MCONSTS_ROLLING_BACK_JOIN_CLUSTER));

  // Both read up front: restore_default_conf_file below rewrites the current
  // file, and the later steps need the configurations as they were.
  const Value current_config = P().conf.read_config_file();
  const Value default_config = P().conf.read_config_file(C().DEFAULT_ZELVO_CONN_FILE);
  const Value initially_external_db = get(at(default_config, POSTGRES_SECTION), PG_EXTERNAL);
  const Value currently_external_db = get(at(current_config, POSTGRES_SECTION), PG_EXTERNAL);
  const Value& current_pg_config = at(current_config, POSTGRES_SECTION);
  const bool can_connect_to_primary_db = P().postgres.can_connect_to_postgresql(current_pg_config);

  if (can_connect_to_primary_db) {
    // The join rewrote the current configuration for the primary, so this
    // comment lands in the primary's node table.
    P().engine.refresh_engine(current_pg_config);
    P().node.update_node(C().SELF_NODE_ID, {.comment = Value(S(MCONSTS_ROLLING_BACK_JOIN_CLUSTER))});
  }

  bool include_data_dir = false;
  // An absent directory (external database) or an unusable one only skips the
  // restore of the local PostgreSQL.
  if (!is_absent(BACKUP_DIR) && BACKUP_DIR.is_string() && P().host.is_dir(BACKUP_DIR.get<std::string>())) {
    const std::string data_dir_name = "data";
    P().postgres.stop_postgresql();
    if (P().host.is_dir(BACKUP_DIR.get<std::string>() + "/" + data_dir_name)) {
      P().postgres.cleanup_data_dir();
      include_data_dir = true;
    }
    P().postgres.restore_postgresql_configuration(BACKUP_DIR, Value(), include_data_dir);
    P().postgres.start_postgresql();
  }

  P().conf.restore_default_conf_file();

  const Value& default_pg_config = at(default_config, POSTGRES_SECTION);
  // A copy: default_config keeps the standalone password for the engine and
  // for the password restore.
  Value default_pg_config_with_current_pwd = default_pg_config;
  // Unless the data directory came back from the backup, a local database
  // still answers to the password the join gave it.
  if (!include_data_dir && !truthy(currently_external_db)) {
    default_pg_config_with_current_pwd[PG_PWD] = get(current_pg_config, PG_PWD);
  }
  P().postgres.promote_as_master(default_pg_config_with_current_pwd);
  const Value pg_default_password = get(default_pg_config, PG_PWD);
  P().postgres.restore_vantpgsql_password(default_pg_config_with_current_pwd, pg_default_password);
  P().es.restore_password_es(get(default_config, ELASTICSEARCH_SECTION));

  if (can_connect_to_primary_db) P().node.remove_cluster_node(C().SELF_NODE_ID);

  P().engine.refresh_engine(default_pg_config);
  // The key was backed up only when the join made the database external.
  if (truthy(currently_external_db) && !truthy(initially_external_db)) {
    P().shared_data.restore_encryption_key();
    P().shared_data.remove_backedup_encryption_key();
  }
  P().shared_data.restore_shared_data();
  P().services.handle_services_for_takeover(initially_external_db);
  P().engine.refresh_engine(default_pg_config);
  P().conf.remove_backedup_default_config_file();
  P().host.cleanup_backup_dir();
  P().host.clear_api_cache();  // a failure it reports does not stop the rollback
  P().services.restart_service("php-fpm");
  P().node.update_node(C().SELF_NODE_ID, {.comment = Value(S(MCONSTS_ROLLED_BACK_JOIN_CLUSTER))});
  log_info(S(MCONSTS_ROLLED_BACK_JOIN_CLUSTER));
}

// ---- Broker membership ----

namespace {

bool is_lower_hex(const std::string& s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the temporary join file however the join ends: it holds the
// primary's passwords and cookie. The normal path removes it explicitly, so
// that a failed removal is reported; while an error or an exit unwinds, a
// failed removal must not replace what is unwinding.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::string path) : path_(std::move(path)) {}
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  ~TemporaryFileGuard() {
    if (removed_) return;
    try {
      P().host.remove_file(path_);
    } catch (const std::exception&) {
      // Already unwinding; the original error or exit is what the caller sees.
    }
  }
  void remove() {
    removed_ = true;
    P().host.remove_file(path_);
  }

 private:
  std::string path_;
  bool removed_ = false;
};

}  // namespace

void join_mq_cluster(const Value& primary_config, const std::string& status, bool can_rollback) {
  join_mq_cluster(primary_config, status, can_rollback, Value(M().join_mq_default_backup_dir));
}

void join_mq_cluster(const Value& primary_config, const std::string& status, bool can_rollback,
                     const Value& BACKUP_DIR) {
  if (status != VQConstants::VQ_NODE_ACTIVE) return;

  // The name must be unguessable and stay inside /tmp.
  const std::string hex = P().host.uuid4_hex();
  if (!is_lower_hex(hex, 32)) throw std::runtime_error("the platform gave no 32-digit random name for the join file");
  const std::string path = "/tmp/" + hex + ".conf";

  // Created owner-only before a single secret is written into it.
  P().host.create_private_file(path);
  TemporaryFileGuard temporary_file(path);
  P().conf.update_current_config(primary_config, path);

  log_info("Creating RabbitMQ cluster");
  const CommandResult result = P().host.execute_cmd(
      std::vector<std::string>{"vqadm", "mq", "join-cluster", "--config-file", path}, {.ignore_failure = true});
  temporary_file.remove();
  log_debug(result.out);

  if (result.code != 0) {
    P().console.print_error(S(mconsts_174));
    if (can_rollback) rollback_join_cluster(BACKUP_DIR);
    exit_process(1);
  }
  log_info(S(mconsts_176));
  P().mq.create_mq_ha_policies();
}

void leave_mq_cluster(bool interactive, bool take_backup) {
  if (take_backup) {
    // The backup holds passwords; the platform's save_yaml writes it owner-only.
    P().conf.save_yaml(C().CONF_FILE + ".mq.bkp", P().conf.read_config_file());
  }
  const std::string command = interactive ? "vqadm mq leave-cluster" : "vqadm mq leave-cluster --no-interaction";
  log_info("Leaving RabbitMQ cluster");
  const CommandResult result = P().host.execute_cmd(command, {.ignore_failure = false});
  log_debug(result.out);
  if (result.code != 0) {
    P().console.print_error(S(mconsts_175));
    return;
  }
  log_info(S(mconsts_177));
}

void forget_mq_cluster_node(const std::string& node_name, bool is_interactive) {
  log_info("Forgetting node " + node_name);
  // The name comes from the node table, which other nodes write: it goes to
  // vqadm as one argument and never through a shell.
  std::vector<std::string> argv{"vqadm", "mq", "forget-node", "--nodename", node_name};
  if (!is_interactive) argv.push_back("--no-interaction");
  const CommandResult result = P().host.execute_cmd(argv, {.ignore_failure = true});
  log_debug(result.out);
  if (result.code != 0) {
    P().console.print_error(format_message(mconsts_178, node_name));
    return;
  }
  log_info(format_message(mconsts_179, node_name));
}

void rejoin_mq_cluster(const std::string& status, const std::string& bkp_config_file) {
  log_info("Rejoining using " + bkp_config_file + " backup file");
  if (P().host.path_exists(bkp_config_file)) {
    // Without rollback: a failed rejoin only exits.
    join_mq_cluster(P().conf.read_config_file(bkp_config_file), status);
    return;
  }
  P().console.print_error("Backup file " + bkp_config_file + " not found to rejoin previous cluster");
  exit_process(1);
}

}  // namespace ha::handler
