// Joining the cluster: the active primary, the join's checks, the secondary
// join, its rollback and the broker membership commands.
#include <stdexcept>
#include <string>
#include <vector>

#include "utilities/ha/handler/module.h"

namespace ha::handler {

void ZelvoHAHandler::configure_as_active_primary(const std::string&) { not_built("configure_as_active_primary"); }
void ZelvoHAHandler::has_non_postgres_owner() { not_built("has_non_postgres_owner"); }
void ZelvoHAHandler::configure_as_secondary_node(const Value&, const std::string&, const std::string&,
                                                 const SecondaryNodeOptions&) {
  not_built("configure_as_secondary_node");
}
void ZelvoHAHandler::check_postgres_service(const Value&, const std::string&, bool) {
  not_built("check_postgres_service");
}
Value ZelvoHAHandler::modify_pg_response(const Value&) { not_built("modify_pg_response"); }
void ZelvoHAHandler::compare_pg_variables(const Value&, const Value&) { not_built("compare_pg_variables"); }
void ZelvoHAHandler::configure_as_passive_secondary(const Value&, const std::string&, const std::string&,
                                                    const JoinOptions&) {
  not_built("configure_as_passive_secondary");
}
void ZelvoHAHandler::configure_as_active_secondary(const Value&, const std::string&, const std::string&,
                                                   const JoinOptions&) {
  not_built("configure_as_active_secondary");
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
