// The local broker's own cluster state on disk (its Mnesia directory), for a
// broker that cannot start because its cluster forgot it while it was down,
// or because its peers disagree with what it remembers ("inconsistent_cluster").
// A join replaces that state anyway; moved aside, it lets the broker start
// on its own so that the join can go on.
#pragma once

#include <spdlog/logger.h>

#include <map>
#include <string>

#include "utilities/ha/platform/local/host/settings.h"
#include "utilities/ha/platform/local/services/service_manager.h"

namespace ha::platform::local {

// KEY=VALUE lines of a broker environment file (quotes taken off, comments
// and other lines left out); an empty map when the file cannot be read.
std::map<std::string, std::string> read_broker_env(const std::string& path);
// The value of KEY (or RABBITMQ_KEY) in the broker's environment file
// (RABBITMQ_CONF_ENV_FILE); empty when it gives none.
std::string broker_env_value(const Settings& settings, const std::string& key);

// The name the broker's environment file gives the local node (NODENAME,
// default rabbit@ and the short host name): the node rabbitmq-server starts
// and rabbitmqctl addresses.
std::string configured_node_name(const Settings& settings, const std::string& short_host);
// The host name up to its first dot.
std::string short_host_name();

// Where the stopped local broker keeps its cluster state: MNESIA_DIR, else
// MNESIA_BASE (default RABBITMQ_HOME/mnesia) and the node name (NODENAME,
// default rabbit@ and the short host name).
std::string broker_state_dir(const Settings& settings, const std::string& short_host);

// Moves that directory aside (kept beside it, stamped) so that the broker
// starts afresh; the path it was moved to, or empty when there was none.
std::string move_broker_state_aside(const Settings& settings, spdlog::logger& log);

// Starts the local broker, each attempt bounded by MQ_START_TIMEOUT. A broker
// that does not come up on its own cluster state is stopped, that state is
// moved aside and it starts afresh: for callers that replace or reset that
// state anyway. Raises when it still does not start. Returns where the state
// was moved, or empty when the first start did it.
std::string start_broker_afresh_if_stuck(ServiceManager& services, const Settings& settings, spdlog::logger& log);

}  // namespace ha::platform::local
