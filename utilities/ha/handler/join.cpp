// Joining the cluster as a secondary: the join and its two entry points.
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utilities/ha/handler/module.h"

namespace ha::handler {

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

  // A join that stopped half-way may have left the node without a database
  // that answers, which the check below would refuse: its own comes back
  // first, with the configuration that belongs to it.
  if (P().postgres.recover_unfinished_join()) {
    log_warning(S(MSG_UNFINISHED_JOIN_RECOVERED));
    P().console.print_note(S(MSG_UNFINISHED_JOIN_RECOVERED));
  }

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

}  // namespace ha::handler
