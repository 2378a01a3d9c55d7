// Failover and fire drills: the takeover, the fire drill and the restore.
#include <exception>
#include <string>
#include <vector>

#include "utilities/ha/handler/module.h"
#include "utilities/ha/platform/shell.h"

namespace ha::handler {

namespace {

// Whether the replication lag is above the allowed lag, compared as numbers.
// The lag is a number from the platform; anything else cannot be compared.
bool lag_above(const Value& lag, std::int64_t threshold) {
  switch (lag.type()) {
    case Value::value_t::boolean:
      return static_cast<std::int64_t>(lag.get<bool>()) > threshold;
    case Value::value_t::number_integer:
      return lag.get<std::int64_t>() > threshold;
    case Value::value_t::number_unsigned:
      return threshold < 0 || lag.get<std::uint64_t>() > static_cast<std::uint64_t>(threshold);
    case Value::value_t::number_float:
      // long double holds every 64-bit whole number exactly, so the comparison stays exact.
      return static_cast<long double>(lag.get<double>()) > static_cast<long double>(threshold);
    default:
      throw TypeError("the replication lag is not a number: " + text_form(lag));
  }
}

std::string join_with_commas(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

}  // namespace

void ZelvoHAHandler::takeover_as_active_primary(const TakeoverOptions& options) {
  const bool is_firedrill = options.is_firedrill;
  const bool interactive = options.interactive;
  Platform& p = P();

  // ---- Admission and confirmations ----
  Value current_config = p.conf.read_config_file();
  const Value own_record = p.node.get_node_from_db_or_list_node_file();

  // A primary whose database still answers needs no takeover; one whose
  // database is down is exactly the failover case, so is_primary is asked only
  // when the database answers.
  const Value current_pg = get(current_config, POSTGRES_SECTION);
  if (p.postgres.can_connect_to_postgresql(current_pg) && p.node.is_primary()) {
    p.console.print_error(S(mconsts_85));
    exit_process(1);
  }

  this->check_postgres_service(current_pg, "current", true);

  // A node that already took over answers as a writable primary: a second
  // takeover would make two. A fire drill's own primary is a rehearsal, and a
  // recorded primary whose database still answers is handled by the takeover
  // itself (it marks that database; that primary then fences itself).
  if (!is_firedrill) {
    const Value took_over = p.node.get_other_node_that_took_over();
    if (truthy(took_over)) {
      p.console.print_error(format_message(MCONSTS_TAKEOVER_ALREADY_TAKEN, took_over));
      exit_process(1);
    }
  }

  // Read before any prompt, so that a missing standalone configuration stops
  // the takeover before the operator is asked anything.
  Value standalone_config = p.conf.read_config_file(C().DEFAULT_ZELVO_CONN_FILE);

  if (interactive && !is_firedrill) {
    // Only "yes" in any letter case goes on; blanks are not trimmed.
    std::string answer = p.console.take_yes_no_input(std::nullopt, S(MCONSTS_TAKEOVER_YES_NO));
    if (lower(answer) != "yes") return;

    Value lag = nullptr;
    if (p.postgres.can_connect_to_postgresql(current_pg)) {
      try {
        lag = p.postgres.get_lag_for_current_node();
      } catch (const std::exception& e) {
        // The operator is then asked with the lag-error warning instead.
        log_error(e.what());
      }
    }

    bool ask_again = is_absent(lag);
    if (!ask_again) {
      const Value cluster_settings = get(p.conf.global_settings(), "CLUSTER", Value::object());
      const std::int64_t allowed_lag = to_whole_number(get(cluster_settings, "allowed_data_lag", C().ALLOWED_DATA_LAG));
      ask_again = lag_above(lag, allowed_lag);
    }
    if (ask_again) {
      const std::string warning =
          is_absent(lag) ? S(MCONSTS_TAKEOVER_DATA_LAG_ERROR) : format_message(MCONSTS_TAKEOVER_DATA_LAG_YES_NO, lag);
      answer = p.console.take_yes_no_input(warning);
      if (lower(answer) != "yes") return;
    }
  }

  Value other_nodes;
  try {
    other_nodes = p.node.get_other_cluster_nodes();
  } catch (const std::exception&) {
    // The old primary's database is often what failed: the node-list file
    // still knows the other nodes.
    other_nodes = p.node.get_other_nodes_from_list_nodes_json();
  }

  log_info(format_message(mconsts_26, is_firedrill ? "firedrill" : "takeover"));

  try {
    p.node.update_node(C().SELF_NODE_ID,
                       {.comment = Value(is_firedrill ? FIREDRILL_IN_PROGRESS_STATE : TAKEOVER_IN_PROGRESS_STATE)});
  } catch (const DBAPIError&) {
    // The comment is informative only; an unreachable database must not stop a failover.
    log_warning(format_message(mconsts_115, get(current_pg, PG_HOST)));
  }

  // ---- Promotion and re-pointing ----
  const Value postgres_config_before_starting_takeover = at(current_config, POSTGRES_SECTION);
  const Value is_external_db = get(at(current_config, POSTGRES_SECTION), PG_EXTERNAL);
  const Value is_archival_external = get(at(current_config, ARCHIVAL_SECTION), ARCHIVAL_EXTERNAL);
  const Value is_external_es = get(at(current_config, ELASTICSEARCH_SECTION), ES_EXTERNAL, false);
  // A node whose own record cannot be read never was a broker member: it counts as passive.
  const Value current_node_status =
      truthy(own_record) ? get(own_record, "status") : Value(VQConstants::VQ_NODE_PASSIVE);
  const bool is_passive_node = equals(current_node_status, VQConstants::VQ_NODE_PASSIVE);

  if (is_passive_node) {
    // A passive node stood outside the primary's broker cluster; its own
    // broker comes back with the standalone password.
    p.services.enable_service("rabbitmq-server");
    p.mq.flush_rabbitmq_database();
    standalone_config = p.conf.read_config_file(C().DEFAULT_ZELVO_CONN_FILE);
    const Value standalone_mq_pwd = at(at(standalone_config, MQ_SECTION), MQ_PWD);
    at(current_config, MQ_SECTION)[MQ_PWD] = standalone_mq_pwd;
  }

  const Value standalone_pg = at(standalone_config, POSTGRES_SECTION);
  const Value standalone_pwd = get(standalone_pg, PG_PWD);
  // The database account still has the password of the cluster's
  // configuration; promotion and the password reset must log in with it.
  Value default_pg_config_with_current_pwd = standalone_pg;
  default_pg_config_with_current_pwd[PG_PWD] = get(at(current_config, POSTGRES_SECTION), PG_PWD);

  if (!truthy(is_external_db)) {
    // Slots first, so that the other nodes can replicate from the moment the node is primary.
    if (!is_firedrill) p.slots.create_other_nodes_slot(other_nodes);
    p.postgres.promote_as_master(default_pg_config_with_current_pwd);
    p.conf.restore_default_conf_file();
    p.postgres.restore_vantpgsql_password(default_pg_config_with_current_pwd, standalone_pwd);
  } else {
    standalone_config[POSTGRES_SECTION] = at(current_config, POSTGRES_SECTION);
    standalone_config[ARCHIVAL_SECTION] = at(current_config, ARCHIVAL_SECTION);
    p.conf.update_current_config(standalone_config);
  }

  if (truthy(is_archival_external)) {
    standalone_config[ARCHIVAL_SECTION] = at(current_config, ARCHIVAL_SECTION);
    p.conf.update_current_config(standalone_config);
  }

  if (truthy(is_external_es)) {
    if (is_firedrill) {
      // A drill must not write into the cluster's search service.
      p.es.point_localhost_es(current_config, standalone_config, false);
    } else {
      standalone_config[ELASTICSEARCH_SECTION] = at(current_config, ELASTICSEARCH_SECTION);
    }
    p.conf.update_current_config(standalone_config);
  }

  p.services.handle_services_for_takeover(is_external_db, Value(is_firedrill));
  p.host.clear_api_cache_with_retries(3);
  log_info(format_message(mconsts_27, 5));
  p.host.sleep(5);

  // ---- Node table, broker, services and re-join ----
  const std::string timestamp = p.host.get_ha_format_timestamp();
  const std::string final_comment =
      is_firedrill ? std::string(FIREDRILL_IN_PROGRESS_STATE) + ". The operation was run at " + timestamp
                   : "Performed Takeover at " + timestamp;

  // The configuration now names the node's own database.
  p.engine.refresh_engine();
  p.node.update_node(C().SELF_NODE_ID, {.status = Value(VQConstants::VQ_NODE_ACTIVE),
                                        .role = Value(VQConstants::VQ_NODE_ROLE_PRIMARY),
                                        .comment = Value(final_comment)});

  if (!is_firedrill) {
    p.node.mark_other_nodes_as_faulted();
    if (!truthy(is_external_db)) {
      // The database used before the takeover learns of the new primary too,
      // so that an old primary coming back finds itself faulted.
      p.conf.remove_backedup_default_config_file();
      p.node.mark_other_nodes_as_faulted(postgres_config_before_starting_takeover);
      p.node.update_node_in_remote_db(Value(final_comment), postgres_config_before_starting_takeover,
                                      Value(VQConstants::VQ_NODE_ACTIVE), Value(VQConstants::VQ_NODE_ROLE_PRIMARY));
    }
  } else {
    p.node.update_comment_in_remote_db(Value(final_comment), postgres_config_before_starting_takeover);
  }

  if (is_firedrill) {
    if (!is_passive_node) leave_mq_cluster(false, true);
    p.services.stop_all_zelvo_services();
  } else {
    if (!is_passive_node) {
      for (const auto& node : other_nodes) {
        std::string rabbit_node_name;
        try {
          if (!equals(get(node, "status"), "passive")) {
            rabbit_node_name = format_message("rabbit@{0}", get(node, "nodeName"));
            forget_mq_cluster_node(rabbit_node_name);
          }
        } catch (const std::exception& e) {
          // One node the broker cannot forget must not keep the others in the cluster.
          log_error("Failed to forget " + rabbit_node_name + " node. Error: " + e.what());
        }
      }
    }
    p.services.threaded_service_op("stop", p.services.get_zelvo_services_list());
  }

  p.services.start_all_zelvo_services();
  p.engine.refresh_engine();

  // An external search service belongs to the cluster and keeps its index.
  if (is_firedrill || !truthy(is_external_es)) {
    const CommandResult reindex = p.es.reindex_elasticsearch();
    if (reindex.code != 0) p.console.print_warning(format_message(mconsts_77, C().CMD_REINDEX_ES));
  }

  p.mq.sync_local_mq_password(current_config);

  if (!is_firedrill) log_info("\n" + format_message(mconsts_28, "takeover") + "\n");

  if (!is_firedrill) {
    bool rejoin = true;
    if (interactive) {
      p.console.print_note(S(mconsts_130));
      // Unlike the confirmations, only an explicit "no" skips this step.
      const std::string answer = p.console.take_yes_no_input(std::nullopt, S(mconsts_131));
      if (lower(answer) == "no") {
        p.console.print_note(S(mconsts_72));
        rejoin = false;
      }
    }
    if (rejoin) {
      const std::vector<std::string> hostnames = p.node.get_other_cluster_node_hostnames();
      p.host.validate_hostnames(hostnames);
      if (!hostnames.empty()) this->whitelist(join_with_commas(hostnames));
      log_info(format_message(mconsts_27, 5));
      p.host.sleep(5);
      p.engine.refresh_engine();
      p.node.run_joincluster_api_on_other_cluster_nodes(other_nodes, interactive, options.takeover_payload);
      if (p.vistrel.is_vistrel_installed()) {
        p.health.monitor_cluster_health(false);
        p.vistrel.refresh_vistrel_config();
      }
    }
  }

  if (!p.mq.is_sme_embedded() && p.mq.router_entry_exists_in_db())
    p.console.print_warning(S(MCONSTS_SME_NOT_ENABLED_ON_NEW_PRIMARY));
}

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
  const std::string remove_backup = "rm -rf " + shell_quote(c.TEST_DR_BACKUP_DIR_TOP);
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
