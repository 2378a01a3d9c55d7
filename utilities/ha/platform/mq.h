// The local RabbitMQ broker.
#pragma once

#include "utilities/ha/platform/value.h"

namespace ha::platform {

class Broker {
 public:
  virtual ~Broker() = default;
  // Whether this node can join the broker cluster of that primary.
  virtual bool validate_rabbitmq_cluster_requirements(const Value& primary_host, const Value& mq_node_name,
                                                      const Value& erlang_cookie, const Value& mq_tls_port) = 0;
  virtual void create_mq_ha_policies() = 0;
  virtual void refresh_mq_certs() = 0;
  virtual void flush_rabbitmq_database() = 0;
  // The local broker password follows the MQ_PWD of that NodeConfig.
  virtual void sync_local_mq_password(const Value& config) = 0;
  virtual bool is_local_rabbitmq_app_running() = 0;
  virtual bool router_entry_exists_in_db() = 0;
  virtual bool is_sme_embedded() = 0;
};

}  // namespace ha::platform
