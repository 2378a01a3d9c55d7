// Leaving, suspension and node removal.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "utilities/ha/handler/module.h"
#include "utilities/ha/platform/shell.h"

namespace ha::handler {

namespace {

constexpr const char* kLeaveQuestion = "Do you want to leave the cluster? [yes/no]:";
constexpr const char* kSuspendQuestion = "Do you want to suspend the cluster? (yes/no):";
constexpr const char* kResumeQuestion = "Do you want to resume the cluster? (yes/no):";

const std::string& suspend_backup_top() { return C().SUSPEND_CLUSTER_BACKUP_DIR_TOP.get_ref<const std::string&>(); }

// The saved name becomes the node's name in the node table again; anything but
// a text there is a damaged backup, refused before the join changes anything.
std::string saved_node_name(const Value& details) {
  const Value& name = at(details, "nodeName");
  if (!name.is_string()) throw TypeError("the saved node details hold no text as 'nodeName': " + text_form(name));
  return name.get<std::string>();
}


// A section of a configuration that a step changes in place: it must exist and
// be a mapping, so that a damaged configuration raises instead of silently
// growing a new section.
Value& writable_section(Value& config, const char* name) {
  Value& section = at(config, name);
  if (!section.is_object()) throw TypeError(std::string("section '") + name + "' is not a mapping");
  return section;
}

// The password a node that used an external database gets for its local one.
// The saved backup connection file holds it; when that file is missing, or it
// names no usable password (PostgreSQL treats an empty one as none), the local
// database's installation password is the one it accepts.
Value standalone_local_password() {
  const std::string& bkp_file = C().BKP_ZELVO_CONN_FILE;
  if (P().host.is_file(bkp_file)) {
    Value bkp_config = P().conf.read_config_file(bkp_file);
    Value pwd = get_or_absent(get_or_absent(bkp_config, POSTGRES_SECTION), PG_PWD);
    if (!is_absent(pwd) && !(pwd.is_string() && pwd.get_ref<const std::string&>().empty())) return pwd;
  }
  return P().postgres.get_local_pg_install_password();
}

// Turns the node into a standalone active primary. The node-table writes
// follow the engine: the in-progress comment and the removal of this node's
// row go to the database in use when the leave starts, the final writes to the
// node's own database once the engine points there.
void convert_to_standalone(const Value& current_config, const Value& current_node, bool can_connect_to_db,
                           bool is_suspend_cluster) {
  Platform& p = P();
  Constants& c = C();

  if (can_connect_to_db) {
    const char* comment = is_suspend_cluster ? SUSPENDCLUSTER_IN_PROGRESS_STATE : LEAVECLUSTER_IN_PROGRESS_STATE;
    p.node.update_node(c.SELF_NODE_ID, {.comment = comment});
  }

  const Value& current_pg = at(current_config, POSTGRES_SECTION);
  const bool currently_external_db = truthy(get(current_pg, PG_EXTERNAL));
  const bool local = !currently_external_db;

  // Started also for an external database: the node runs its own from now on.
  p.services.enable_and_start_service(c.POSTGRES_SERVICE);
  p.services.enable_and_start_service(c.ES_SERVICE);

  // Keeps the WAL a resumed node needs.
  if (local && is_suspend_cluster) p.slots.create_temp_slot(c.SLOT_TEMP_SUSPEND_CLUSTER);

  Value default_config = p.host.is_file(c.DEFAULT_ZELVO_CONN_FILE) ? p.conf.read_config_file(c.DEFAULT_ZELVO_CONN_FILE)
                                                                   : p.conf.read_config_file();

  const Value default_pg_pwd = get(at(default_config, POSTGRES_SECTION), PG_PWD);
  // The standalone database as it was saved, reached with the password in use:
  // a local replica still carries the cluster's password until the restore below
  // gives it back its own.
  Value default_pg_config_with_current_pwd = at(default_config, POSTGRES_SECTION);
  if (local) default_pg_config_with_current_pwd[PG_PWD] = get(current_pg, PG_PWD);

  if (local) p.postgres.promote_as_master(default_pg_config_with_current_pwd);

  if (local && !is_suspend_cluster && can_connect_to_db) {
    Value node = p.node.get_cluster_node(c.SELF_NODE_ID);
    if (!truthy(node)) {
      p.console.print_note(S(MSG_NODE_WITH_ID_NOT_FOUND));
      exit_process(1);
    }
    Value slot_name = p.slots.get_slot_name(node.at(0));
    p.slots.delete_slot(current_pg, slot_name);
  }

  // Only a row in another node's database is removed; "localhost" is this node's own.
  if (can_connect_to_db && !equals(at(current_pg, PG_HOST), "localhost")) p.node.remove_cluster_node(c.SELF_NODE_ID);

  const bool previously_external_db = truthy(get(at(default_config, POSTGRES_SECTION), PG_EXTERNAL));

  {
    Value& pg = writable_section(default_config, POSTGRES_SECTION);
    pg[PG_HOST] = "localhost";
    pg[PG_EXTERNAL] = false;
    pg[PG_PORT] = c.DEFAULT_PORT_PG;
    Value& archival = writable_section(default_config, ARCHIVAL_SECTION);
    archival[ARCHIVAL_HOST] = "localhost";
    archival[ARCHIVAL_EXTERNAL] = false;
    archival[ARCHIVAL_PORT] = c.DEFAULT_PORT_ARCHIVAL;
  }
  if (previously_external_db) default_config[POSTGRES_SECTION][PG_PWD] = standalone_local_password();

  p.postgres.restore_vantpgsql_password(default_pg_config_with_current_pwd, default_pg_pwd);
  p.es.point_localhost_es(current_config, default_config, false);
  p.conf.update_current_config(default_config);

  p.engine.refresh_engine(at(default_config, POSTGRES_SECTION));
  p.postgres.block_all_node_connections();
  p.engine.refresh_engine(at(default_config, POSTGRES_SECTION));

  if (local && !is_suspend_cluster) p.slots.cleanup_inactive_slots();
  if (local) p.postgres.save_re_join_cluster_tables_to_sql_file();

  p.node.remove_other_node_entries_from_db();
  p.node.update_node(c.SELF_NODE_ID,
                     {.status = VQConstants::VQ_NODE_ACTIVE, .role = VQConstants::VQ_NODE_ROLE_PRIMARY});

  if (currently_external_db) {
    p.shared_data.restore_encryption_key();
    p.shared_data.remove_backedup_encryption_key();
    p.shared_data.restore_appliance_keys();
  }

  // A node whose own record cannot be read counts as passive.
  const Value current_node_status =
      truthy(current_node) ? get(current_node, "status") : Value(VQConstants::VQ_NODE_PASSIVE);
  if (equals(current_node_status, VQConstants::VQ_NODE_PASSIVE)) {
    // A passive node never joined the broker cluster: it only gets its own broker back.
    p.services.enable_and_start_service("rabbitmq-server");
    p.mq.flush_rabbitmq_database();
  } else {
    leave_mq_cluster(false, is_suspend_cluster);
  }

  p.services.handle_services_for_takeover(false);
  p.engine.refresh_engine();
  p.host.clear_api_cache();
  p.conf.ch_generate_files();
  p.mq.sync_local_mq_password(current_config);
  if (p.host.is_file(c.DEFAULT_ZELVO_CONN_FILE)) p.conf.remove_backedup_default_config_file(c.DEFAULT_ZELVO_CONN_FILE);

  const Value comment = is_suspend_cluster ? Value(format_message(SUSPENDED_STATE, p.host.get_ha_format_timestamp()))
                                           : Value(LEFTCLUSTER_STATE);
  p.node.update_node(c.SELF_NODE_ID, {.comment = comment});
  p.vistrel.refresh_vistrel_config();

  if (!is_suspend_cluster) log_info(format_message(mconsts_28, "leave-cluster"));
}

}  // namespace

void ZelvoHAHandler::leavecluster(const LeaveOptions& options) {
  Platform& p = P();
  const bool is_suspend_cluster = options.is_suspend_cluster;

  const Value current_config = p.conf.read_config_file();
  const Value current_node = p.node.get_node_from_db_or_list_node_file();
  std::optional<std::string> warning_msg;
  const std::string validation_msg = kLeaveQuestion;
  const bool can_connect_to_db = p.postgres.can_connect_to_postgresql(get(current_config, POSTGRES_SECTION));

  // Membership can only be judged from a node list the database gives.
  if (!is_suspend_cluster && can_connect_to_db) {
    const Value cluster_nodes = p.node.get_cluster_nodes();
    if (is_absent(cluster_nodes)) {
      p.console.print_error(S(mconsts_89));
      exit_process(1);
    }
    bool listed = false;
    for (const auto& record : cluster_nodes) {
      if (equals(at(record, "nodeId"), C().SELF_NODE_ID)) {
        listed = true;
        break;
      }
    }
    if (!listed) {
      p.console.print_note(S(mconsts_74));
      exit_process(0);
    }
    if (cluster_nodes.size() == 1) {
      p.console.print_note(S(mconsts_75));
      exit_process(0);
    }
  }

  bool is_primary_node = false;
  if (!is_suspend_cluster && p.node.is_primary()) {
    warning_msg = S(mconsts_76);
    // Only a regular file allows it; a directory at that path does not.
    if (!p.host.is_file(C().FLAG_ALLOW_PRIMARY_NODE_LEAVE_CLUSTER)) {
      p.console.print_note(S(mconsts_76));
      exit_process(1);
    }
    is_primary_node = true;
  }

  if (!is_suspend_cluster && options.interactive) {
    const std::string input_ = p.console.take_yes_no_input(warning_msg, validation_msg);
    if (lower(input_) == "no") return;
  }

  // A primary keeps its database and services; it only lets the others go.
  if (!is_suspend_cluster && is_primary_node) {
    p.node.remove_other_node_entries_from_db();
    return;
  }

  convert_to_standalone(current_config, current_node, can_connect_to_db, is_suspend_cluster);
}

void ZelvoHAHandler::suspend_cluster(bool interactive) {
  Platform& p = P();

  // The primary holds the cluster together; it cannot step out for a while.
  if (p.node.is_primary()) {
    p.console.print_note(S(MSG_SUSPEND_CLUSTER_NOT_ALLOWED));
    exit_process(1);
  }

  if (interactive) {
    const std::string input_ = p.console.take_yes_no_input(std::nullopt, kSuspendQuestion);
    if (lower(input_) == "no") return;
  }

  log_info(format_message(mconsts_26, "suspend-cluster"));

  const std::string working_path = suspend_backup_top() + "/";
  // A directory left by an earlier suspension is reused as it stands.
  if (!p.host.is_dir(working_path)) {
    p.host.make_dirs(working_path);
    p.host.assign_owner_perm(working_path);
  }

  // The record is saved first: the leave below rewrites it.
  p.conf.save_current_node_details_for_suspend_cluster(working_path);
  p.postgres.take_postgresql_configuration_backup(working_path, false, true);

  leavecluster({.interactive = interactive, .is_suspend_cluster = true});

  p.console.print_note(S(MSG_PERFORM_RESUME_CLUSTER));
  log_info(format_message(mconsts_28, "suspend-cluster"));
}

void ZelvoHAHandler::resume_cluster(bool interactive) {
  Platform& p = P();

  // Resuming rebuilds the node's database from the primary: only a plain yes goes on.
  if (interactive) {
    const std::string input_ = p.console.take_yes_no_input(std::nullopt, kResumeQuestion);
    if (lower(input_) != "yes") return;
  }

  const std::string top_path = suspend_backup_top();
  const std::string working_path = top_path + "/";

  const Value details = p.conf.get_current_node_details_for_suspend_cluster(working_path);
  // Only this node's own suspension can be resumed here.
  if (is_absent(details) || !equals(at(details, "nodeId"), C().SELF_NODE_ID)) {
    p.console.print_error(S(MSG_RESUME_CLUSTER_NOT_ALLOWED));
    return;
  }

  log_info(format_message(mconsts_26, "resume-cluster"));

  const std::string saved_config_path = working_path + "/db_config.yml";
  const std::string saved_pg_conf_path = working_path + "/postgresql.conf";

  const Value previous_config = p.conf.read_config_file(saved_config_path);
  // Any name, even an empty one, means the node replicated through a slot.
  const bool use_replication_slot = !is_absent(p.slots.get_primary_slot_name_from_conf_file(saved_pg_conf_path));
  const std::string node_name = saved_node_name(details);

  const JoinOptions join_options{
      .use_replication_slot = use_replication_slot, .skip_local_backup = true, .resume_cluster = true};
  if (equals(at(details, "status"), VQConstants::VQ_NODE_PASSIVE)) {
    configure_as_passive_secondary(previous_config, node_name, VQConstants::VQ_NODE_PASSIVE, join_options);
  } else {
    configure_as_active_secondary(previous_config, node_name, VQConstants::VQ_NODE_ACTIVE, join_options);
  }

  // The path is the platform's, but it still goes through a shell: quoted unless plain.
  const std::string command = "rm -rf " + shell_quote(top_path);
  log_info(S(MSG_REMOVE_SUSPEND_CLUSTER_BACKUP_DIR));
  p.host.execute_cmd(command);
  p.vistrel.refresh_vistrel_config();
  log_info(S(MSG_SUCCESS_RESUME_CLUSTER));
}

bool ZelvoHAHandler::forgetnode(const Value& node_id, bool interactive) {
  Platform& p = P();

  if (!p.node.is_primary()) {
    p.console.print_note(S(MSG_FORGET_NODE_NOT_APPLICABLE));
    exit_process(1);
  }
  // Refused before any lookup, listed or not.
  if (equals(node_id, C().SELF_NODE_ID)) {
    p.console.print_note(S(MSG_FORGET_SELF_NOT_APPLICABLE));
    exit_process(1);
  }
  const Value node = p.node.get_cluster_node(node_id, true);
  if (!truthy(node)) {
    p.console.print_note(S(MSG_NODE_WITH_ID_NOT_FOUND));
    exit_process(1);
  }

  if (interactive) {
    const std::string input_ = p.console.take_yes_no_input(S(MSG_WARN_NODE_REMOVAL));
    if (lower(input_) == "no") return false;
  }

  const Value current_config = p.conf.read_config_file();
  const Value& record = node.at(0);

  // The slot lives in this primary's database.
  const Value slot_name = p.slots.get_slot_name(record);
  p.slots.delete_slot(at(current_config, POSTGRES_SECTION), slot_name);

  const Value node_name = get(record, "nodeName");
  if (truthy(node_name)) p.postgres.block_node_connection(node_name);

  p.node.remove_cluster_node(node_id);

  // A passive node never joined the broker cluster. A record without a name
  // still gets its forget, under the name's text form ("rabbit@None"): the
  // broker refuses it, and that failure is reported without stopping here.
  if (!equals(get(record, "status"), VQConstants::VQ_NODE_PASSIVE)) {
    forget_mq_cluster_node("rabbit@" + text_form(node_name));
  }

  p.services.stop_all_zelvo_services();
  p.services.start_all_zelvo_services();
  return true;
}

}  // namespace ha::handler
