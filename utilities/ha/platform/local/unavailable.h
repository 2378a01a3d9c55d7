// Areas that this node's platform does not provide yet. Every operation
// raises PlatformError "<operation> is not available on this node": a caller
// never mistakes a missing area for success.
#pragma once

#include <string>

#include "utilities/ha/platform/es.h"
#include "utilities/ha/platform/health.h"
#include "utilities/ha/platform/mq.h"
#include "utilities/ha/platform/scheduler.h"
#include "utilities/ha/platform/shared_data.h"
#include "utilities/ha/platform/ssh.h"

namespace ha::platform::local {

[[noreturn]] void not_available(const char* operation);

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

class UnavailableScheduler : public Scheduler {
 public:
  void every_minutes(std::int64_t, std::function<void()>) override { not_available("the job scheduler"); }
  void clear() override { not_available("the job scheduler"); }
};

}  // namespace ha::platform::local
