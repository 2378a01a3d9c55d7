// The local broker (RabbitMQ), driven through rabbitmqctl (rabbitmqctl.h).
//
// What each operation does on the broker:
//   validate_rabbitmq_cluster_requirements: the names are well formed, the
//       primary's TLS port takes TCP connections (on the primary host given,
//       or else on the host of its node name: a standalone primary's
//       configuration names no primary host), and the primary's broker
//       node answers rabbitmqctl's ping made with the given cookie (from a
//       private home that holds only that cookie), so the cookie is the one
//       that cluster uses. Each failure is logged at error; the answer is
//       false then. A TLS port left out is not checked (logged at warning).
//   create_mq_ha_policies: the policy "ha-all" mirrors every queue of the
//       default virtual host on every member, synchronised automatically.
//   refresh_mq_certs: the running broker drops its cache of certificate
//       files, so TLS uses the files now in place; a stopped broker reads them
//       when it starts, so there is nothing to do then.
//   flush_rabbitmq_database: the broker is started when it is not running,
//       then reset (its users, virtual hosts, queues and cluster membership
//       are dropped) and its application started again.
//   sync_local_mq_password: the appliance's broker account
//       (RABBITMQ_APP_USER) gets the configuration's MQ_PWD, passed on
//       rabbitmqctl's standard input; an account that a reset removed is
//       created again with full rights on the default virtual host.
//   router_entry_exists_in_db, is_sme_embedded: the SME routers and flag of
//       the settings (SME_ROUTERS, SME_EMBEDDED). The router registry belongs
//       to the appliance's database, which this machine does not have; the
//       settings stand for it, with no router and the feature off by default.
#pragma once

#include <spdlog/logger.h>

#include <memory>

#include "utilities/ha/platform/mq.h"

namespace ha::platform::local {

class LocalPlatform;

// The broker's service name.
inline constexpr const char* kBrokerService = "rabbitmq-server";

class LocalBroker : public Broker {
 public:
  explicit LocalBroker(LocalPlatform& local);

  bool validate_rabbitmq_cluster_requirements(const Value& primary_host, const Value& mq_node_name,
                                              const Value& erlang_cookie, const Value& mq_tls_port) override;
  void create_mq_ha_policies() override;
  void refresh_mq_certs() override;
  void flush_rabbitmq_database() override;
  void sync_local_mq_password(const Value& config) override;
  bool is_local_rabbitmq_app_running() override;
  bool router_entry_exists_in_db() override;
  bool is_sme_embedded() override;

  // Makes the node's configuration name the Erlang cookie its broker runs
  // with, when the two differ.
  // A node that takes the standalone or primary role keeps the broker it
  // runs: an active secondary's broker keeps its cluster's cookie, which the
  // standalone configuration put back does not name, and nodes that join
  // this one check its broker with the cookie its configuration names. No
  // cookie file (a broker never started) or a configuration without a broker
  // section leaves everything as it is.
  void name_running_cookie_in_config();

 private:
  // Whether the broker's service runs at all. Asked before rabbitmqctl,
  // which starts an epmd of its own where none runs and leaves it behind.
  bool broker_runs();
  std::shared_ptr<spdlog::logger> logger();

  LocalPlatform& local_;
};

// Whether a TCP connection to host:port can be made within the time.
bool can_connect_tcp(const std::string& host, int port, int timeout_ms);

// A single port: a whole number, or the text of one, from 1 to 65535;
// PlatformError naming `what` otherwise.
int port_number(const Value& port, const std::string& what);

}  // namespace ha::platform::local
