// Areas that this node's platform does not provide yet. Every operation
// raises PlatformError "<operation> is not available on this node": a caller
// never mistakes a missing area for success.
#pragma once

#include <string>

#include "utilities/ha/platform/engine.h"
#include "utilities/ha/platform/es.h"
#include "utilities/ha/platform/health.h"
#include "utilities/ha/platform/mq.h"
#include "utilities/ha/platform/node.h"
#include "utilities/ha/platform/postgres.h"
#include "utilities/ha/platform/shared_data.h"
#include "utilities/ha/platform/slots.h"
#include "utilities/ha/platform/ssh.h"

namespace ha::platform::local {

[[noreturn]] void not_available(const char* operation);

class UnavailableNodeTable : public NodeTable {
 public:
  Value get_cluster_nodes(bool, bool) override { not_available("get_cluster_nodes"); }
  Value get_cluster_node(const Value&, bool) override { not_available("get_cluster_node"); }
  Value get_node_from_db_or_list_node_file() override { not_available("get_node_from_db_or_list_node_file"); }
  Value get_other_cluster_nodes() override { not_available("get_other_cluster_nodes"); }
  Value get_other_nodes_from_list_nodes_json() override { not_available("get_other_nodes_from_list_nodes_json"); }
  std::vector<std::string> get_other_cluster_node_hostnames() override {
    not_available("get_other_cluster_node_hostnames");
  }
  Value get_node_list(bool, bool, bool, bool) override { not_available("get_node_list"); }
  bool is_primary() override { not_available("is_primary"); }
  bool is_secondary() override { not_available("is_secondary"); }
  bool is_passive() override { not_available("is_passive"); }
  void add_or_update_node(const std::string&, const NodeRow&) override { not_available("add_or_update_node"); }
  void update_node(const Value&, const NodeColumns&) override { not_available("update_node"); }
  void update_node_in_remote_db(const Value&, const Value&, const Value&, const Value&) override {
    not_available("update_node_in_remote_db");
  }
  void update_comment_in_remote_db(const Value&, const Value&) override {
    not_available("update_comment_in_remote_db");
  }
  void mark_other_nodes_as_faulted() override { not_available("mark_other_nodes_as_faulted"); }
  void mark_other_nodes_as_faulted(const Value&) override { not_available("mark_other_nodes_as_faulted"); }
  void remove_cluster_node(const Value&) override { not_available("remove_cluster_node"); }
  void remove_other_node_entries_from_db() override { not_available("remove_other_node_entries_from_db"); }
  void add_cluster_command(const std::string&, const std::string&) override { not_available("add_cluster_command"); }
  void run_joincluster_api_on_other_cluster_nodes(const Value&, bool, const Value&) override {
    not_available("run_joincluster_api_on_other_cluster_nodes");
  }
  void update_node_name(const std::string&) override { not_available("update_node_name"); }
};

class UnavailableEngine : public Engine {
 public:
  void refresh_engine(const std::optional<Value>&) override { not_available("refresh_engine"); }
  std::unique_ptr<QueryEngine> get_engine_for_config(const Value&) override { not_available("get_engine_for_config"); }
};

class UnavailableSlots : public Slots {
 public:
  Value get_slot_name(const Value&) override { not_available("get_slot_name"); }
  void delete_slot(const Value&, const Value&) override { not_available("delete_slot"); }
  void create_temp_slot(const std::string&) override { not_available("create_temp_slot"); }
  void create_other_nodes_slot(const Value&) override { not_available("create_other_nodes_slot"); }
  void cleanup_inactive_slots() override { not_available("cleanup_inactive_slots"); }
  Value get_primary_slot_name_from_conf_file(const std::optional<std::string>&) override {
    not_available("get_primary_slot_name_from_conf_file");
  }
};

class UnavailablePostgres : public Postgres {
 public:
  bool can_connect_to_postgresql(const Value&) override { not_available("can_connect_to_postgresql"); }
  std::pair<bool, std::string> check_postgres_connection(const Value&, const std::string&, bool) override {
    not_available("check_postgres_connection");
  }
  void verify_postgresql_credentials(const Value&, std::optional<bool>) override {
    not_available("verify_postgresql_credentials");
  }
  void stop_postgresql() override { not_available("stop_postgresql"); }
  void start_postgresql() override { not_available("start_postgresql"); }
  std::pair<bool, Value> can_use_pg_rewind(const Value&) override { not_available("can_use_pg_rewind"); }
  void validate_free_space(const Value&, bool, const Value&) override { not_available("validate_free_space"); }
  ReplicaSetup configure_secondary_postgres(const Value&, const std::string&, bool, bool, bool, bool, bool) override {
    not_available("configure_secondary_postgres");
  }
  void promote_as_master(const Value&) override { not_available("promote_as_master"); }
  void restore_vantpgsql_password(const Value&, const Value&) override { not_available("restore_vantpgsql_password"); }
  void take_postgresql_configuration_backup(const std::string&, bool, bool) override {
    not_available("take_postgresql_configuration_backup");
  }
  void restore_postgresql_configuration(const Value&, const Value&, bool) override {
    not_available("restore_postgresql_configuration");
  }
  void cleanup_data_dir() override { not_available("cleanup_data_dir"); }
  std::string get_postgres_details_msg() override { not_available("get_postgres_details_msg"); }
  void allow_external_connection_and_replication(const std::vector<std::string>&, const Value&) override {
    not_available("allow_external_connection_and_replication");
  }
  void block_node_connection(const Value&) override { not_available("block_node_connection"); }
  void block_all_node_connections() override { not_available("block_all_node_connections"); }
  void save_re_join_cluster_tables_to_sql_file() override { not_available("save_re_join_cluster_tables_to_sql_file"); }
  Value get_lag_for_current_node() override { not_available("get_lag_for_current_node"); }
  std::string get_local_pg_install_password() override { not_available("get_local_pg_install_password"); }
};

class UnavailableElasticsearch : public Elasticsearch {
 public:
  void validate_es_credentials(const Value&) override { not_available("validate_es_credentials"); }
  void restore_password_es(const Value&) override { not_available("restore_password_es"); }
  void point_localhost_es(const Value&, Value&, bool) override { not_available("point_localhost_es"); }
  CommandResult reindex_elasticsearch() override { not_available("reindex_elasticsearch"); }
};

class UnavailableBroker : public Broker {
 public:
  bool validate_rabbitmq_cluster_requirements(const Value&, const Value&, const Value&, const Value&) override {
    not_available("validate_rabbitmq_cluster_requirements");
  }
  void create_mq_ha_policies() override { not_available("create_mq_ha_policies"); }
  void refresh_mq_certs() override { not_available("refresh_mq_certs"); }
  void flush_rabbitmq_database() override { not_available("flush_rabbitmq_database"); }
  void sync_local_mq_password(const Value&) override { not_available("sync_local_mq_password"); }
  bool is_local_rabbitmq_app_running() override { not_available("is_local_rabbitmq_app_running"); }
  bool router_entry_exists_in_db() override { not_available("router_entry_exists_in_db"); }
  bool is_sme_embedded() override { not_available("is_sme_embedded"); }
};

class UnavailableSharedData : public SharedData {
 public:
  void sync_shared_data(const std::string&) override { not_available("sync_shared_data"); }
  void share_keys() override { not_available("share_keys"); }
  void backup_encryption_key() override { not_available("backup_encryption_key"); }
  void restore_encryption_key() override { not_available("restore_encryption_key"); }
  void remove_backedup_encryption_key() override { not_available("remove_backedup_encryption_key"); }
  void restore_appliance_keys() override { not_available("restore_appliance_keys"); }
  void restore_shared_data() override { not_available("restore_shared_data"); }
  void import_active_key_for_join_cluster(const Value&) override {
    not_available("import_active_key_for_join_cluster");
  }
};

class UnavailableSsh : public Ssh {
 public:
  Value get_ssh_config(const Value&, const Value&, const Value&) override { not_available("get_ssh_config"); }
  Value get_default_ssh_details() override { not_available("get_default_ssh_details"); }
  Value get_primary_config_using_ssh(const Value&) override { not_available("get_primary_config_using_ssh"); }
  void whitelist_on_remote_server(const Value&, bool) override { not_available("whitelist_on_remote_server"); }
};

class UnavailableHealth : public Health {
 public:
  void monitor_cluster_health(std::optional<bool>) override { not_available("monitor_cluster_health"); }
};

class UnavailableMonitoring : public Monitoring {
 public:
  bool is_vistrel_installed() override { not_available("is_vistrel_installed"); }
  void refresh_vistrel_config(std::optional<bool>) override { not_available("refresh_vistrel_config"); }
};

}  // namespace ha::platform::local
