// Failover and fire drills: the takeover, the fire drill and the restore.
#include <string>

#include "utilities/ha/handler/module.h"

namespace ha::handler {

void ZelvoHAHandler::takeover_as_active_primary(const TakeoverOptions&) { not_built("takeover_as_active_primary"); }
void ZelvoHAHandler::restore_after_firedrill() {
  Platform& p = P();
  Constants& c = C();
  const std::string working_path = c.TEST_DR_BACKUP_DIR_TOP + "/";

  // Only the node that was drilled may be restored from what it saved; anything
  // else is told to the operator and left alone.
  Value saved = p.conf.get_current_node_details_for_firedrill(working_path);
  if (is_absent(saved) || !equals(at(saved, "nodeId"), c.SELF_NODE_ID)) {
    p.console.print_error(S(mconsts_86));
    return;
  }

  log_info(format_message(mconsts_26, "restore"));
  Value previous_config = p.conf.read_config_file(working_path + "/db_config.yml");
  // The node's own PostgreSQL configuration still names the slot it followed
  // its primary through before the drill; an empty name counts as found.
  const bool use_replication_slot = !is_absent(p.slots.get_primary_slot_name_from_conf_file());

  const Value& saved_name = at(saved, "nodeName");
  if (!saved_name.is_string()) throw TypeError("the saved node name of the fire drill is not a text");
  const std::string node_name = saved_name.get<std::string>();

  const JoinOptions options{
      .firedrill_restore = true, .use_replication_slot = use_replication_slot, .skip_local_backup = true};
  if (equals(at(saved, "status"), VQConstants::VQ_NODE_PASSIVE)) {
    this->configure_as_passive_secondary(previous_config, node_name, VQConstants::VQ_NODE_PASSIVE, options);
  } else {
    this->configure_as_active_secondary(previous_config, node_name, VQConstants::VQ_NODE_ACTIVE, options);
  }

  // Reached only when the join returned: a join that ended the process or
  // failed leaves the backup in place, so the restore can be run again.
  const std::string remove_backup = "rm -rf " + c.TEST_DR_BACKUP_DIR_TOP;
  log_info(S(mconsts_30));
  p.host.execute_cmd(remove_backup);
  p.vistrel.refresh_vistrel_config();
  log_info(S(mconsts_31));
}

void ZelvoHAHandler::firedrill() {
  Platform& p = P();
  Constants& c = C();

  Value current_config = p.conf.read_config_file();
  const Value& pg_config = at(current_config, POSTGRES_SECTION);
  const Value is_external_db = get(pg_config, PG_EXTERNAL);

  // Checked on every node, before any refusal.
  p.postgres.verify_postgresql_credentials(pg_config, true);

  if (!p.node.is_secondary() && !p.node.is_passive()) {
    p.console.print_error(S(mconsts_87));
    exit_process(1);
  }
  if (truthy(is_external_db)) {
    p.console.print_error(S(mconsts_88));
    exit_process(1);
  }

  // The backup holds the node's configuration with its passwords: a new
  // directory is made owner-only before anything is written into it. One left
  // from an earlier drill is reused as it is.
  const std::string working_path = c.TEST_DR_BACKUP_DIR_TOP + "/";
  if (!p.host.is_dir(working_path)) {
    p.host.make_dirs(working_path);
    p.host.assign_owner_perm(c.TEST_DR_BACKUP_DIR_TOP);
  }

  p.postgres.take_postgresql_configuration_backup(working_path, false, true);
  // The record saved is the node's role before the takeover changes it.
  p.conf.save_current_node_details_for_firedrill(working_path);
  // Made while the node still follows its primary.
  p.slots.create_temp_slot(c.SLOT_TEMP_FIREDRILL);

  this->takeover_as_active_primary({.is_firedrill = true});

  // The takeover left the engine on the node's own database: its copy of the
  // node table keeps only this node.
  p.node.remove_other_node_entries_from_db();
  p.postgres.save_re_join_cluster_tables_to_sql_file();
  p.vistrel.refresh_vistrel_config();
  p.console.print_note(S(mconsts_73));
  log_info(format_message(mconsts_28, "firedrill"));
}

}  // namespace ha::handler
