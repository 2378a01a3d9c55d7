// The rollback of a failed join.
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utilities/ha/handler/module.h"

namespace ha::handler {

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

}  // namespace ha::handler
