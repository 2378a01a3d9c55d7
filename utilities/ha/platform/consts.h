// Names and values the platform supplies to the handler.
//
// Section names, key names, status/role values and node comments are part of
// the configuration and node-table formats, so they are fixed here. Paths,
// ids, service names, ports and tunables are per node: they live in
// `Constants`, which the platform fills from its settings (and a test may
// change before loading the handler).
#pragma once

#include <string>

#include "utilities/ha/platform/value.h"

namespace ha::platform {

// Sections of a node configuration (NodeConfig).
inline constexpr const char* POSTGRES_SECTION = "postgres";
inline constexpr const char* MQ_SECTION = "rabbitmq";
inline constexpr const char* ELASTICSEARCH_SECTION = "elasticsearch";
inline constexpr const char* ARCHIVAL_SECTION = "archival";
inline constexpr const char* CLUSTER_SECTION = "cluster";

// POSTGRES_SECTION keys.
inline constexpr const char* PG_HOST = "pg_host";
inline constexpr const char* PG_PORT = "pg_port";
inline constexpr const char* PG_PWD = "pg_pwd";
inline constexpr const char* PG_EXTERNAL = "pg_external";
// MQ_SECTION keys.
inline constexpr const char* MQ_HOST = "mq_host";
inline constexpr const char* MQ_HOST_PRIMARY = "mq_host_primary";
inline constexpr const char* NODENAME = "nodename";
inline constexpr const char* ERLANG_COOKIE = "erlang_cookie";
inline constexpr const char* MQ_TLS_PORT = "mq_tls_port";
inline constexpr const char* MQ_PWD = "mq_pwd";
// ELASTICSEARCH_SECTION keys.
inline constexpr const char* ES_PORT = "es_port";
inline constexpr const char* ES_EXTERNAL = "es_external";
// ARCHIVAL_SECTION keys.
inline constexpr const char* ARCHIVAL_HOST = "archival_host";
inline constexpr const char* ARCHIVAL_PORT = "archival_port";
inline constexpr const char* ARCHIVAL_EXTERNAL = "archival_external";
// CLUSTER_SECTION keys.
inline constexpr const char* EXISTING_NODES = "existing_nodes";

// Status and role values of the node table.
struct VQConstants {
  static constexpr const char* VQ_NODE_ACTIVE = "active";
  static constexpr const char* VQ_NODE_PASSIVE = "passive";
  static constexpr const char* VQ_NODE_FAULTED = "faulted";
  static constexpr const char* VQ_NODE_ROLE_PRIMARY = "primary";
  static constexpr const char* VQ_NODE_ROLE_SECONDARY = "secondary";
};

// Node comments (NodeComment). The joining/joined forms are followed directly
// by the primary server's name; SUSPENDED_STATE holds one field, a timestamp.
inline constexpr const char* JOINING_CLUSTER_STATE = "Joining cluster with primary server ";
inline constexpr const char* JOINED_CLUSTER_STATE = "Joined cluster with primary server ";
inline constexpr const char* TAKEOVER_IN_PROGRESS_STATE = "Takeover in progress";
inline constexpr const char* FIREDRILL_IN_PROGRESS_STATE = "Firedrill in progress";
inline constexpr const char* LEAVECLUSTER_IN_PROGRESS_STATE = "Leaving the cluster";
inline constexpr const char* LEFTCLUSTER_STATE = "Left the cluster";
inline constexpr const char* SUSPENDCLUSTER_IN_PROGRESS_STATE = "Suspending cluster membership";
inline constexpr const char* SUSPENDED_STATE = "Cluster membership suspended at {}";

// Per-node values: paths, ids, services, ports and tunables.
struct Constants {
  // This node's id in the node table. A text; the handler's load refuses anything else.
  Value SELF_NODE_ID = "";

  // Paths.
  std::string CONF_FILE = "/opt/zelvo/conf/zelvo.yml";
  std::string DEFAULT_ZELVO_CONN_FILE = "/opt/zelvo/conf/zelvo.yml.default";
  std::string BKP_ZELVO_CONN_FILE = "/opt/zelvo/conf/zelvo.yml.bkp";
  std::string FLAG_ALLOW_PRIMARY_NODE_LEAVE_CLUSTER = "/opt/zelvo/conf/allow_primary_leave_cluster";
  std::string TEST_DR_BACKUP_DIR_TOP = "/var/lib/zelvo/ha/firedrill_backup";
  // A text; the handler's load refuses anything else.
  Value SUSPEND_CLUSTER_BACKUP_DIR_TOP = "/var/lib/zelvo/ha/suspend_cluster_backup";

  // Tunables.
  Value DEFAULT_HEARTBEAT_INTERVAL = 5;  // minutes
  Value ALLOWED_DATA_LAG = 0;            // whole number, or its text
  std::string CONFIGPROPS_KEY_HEARTBEAT_INTERVAL = "heartbeat_interval";

  // Ports.
  Value DEFAULT_PORT_PG = 5432;
  Value DEFAULT_PORT_ARCHIVAL = 9000;
  Value ERLANG_DISTRIBUTION_PORTS = "25672";            // one value, never unpacked
  Value MQ_CLUSTER_PORTS = Value::array({4369, 5671});  // a collection of values

  // Services and other names.
  std::string POSTGRES_SERVICE = "postgresql";
  std::string ES_SERVICE = "elasticsearch";
  std::string HA_SERVICE = "zelvo-ha";
  std::string SLOT_TEMP_FIREDRILL = "temp_firedrill_slot";
  std::string SLOT_TEMP_SUSPEND_CLUSTER = "temp_suspend_cluster_slot";
  std::string COMMAND_ID_REFRESH_CONFIG = "refresh-config";
  std::string CMD_REINDEX_ES = "vqadm es reindex";
  Value PG_VERSION = 15;
  Value PG_OS_USER = "postgres";
};

}  // namespace ha::platform
