// The cluster functions beside the node table: the command queue, its runner,
// and the join requests a new primary sends to the other nodes.
//
// Commands go into the queue of the database the node's current configuration
// names (the primary's for a secondary, the node's own on the primary). The
// node table reaches add_cluster_command and
// run_joincluster_api_on_other_cluster_nodes through this class; the HA
// service calls run_pending_commands.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

#include "utilities/ha/platform/common.h"
#include "utilities/ha/platform/local/cluster/cluster_queue.h"
#include "utilities/ha/platform/local/host/settings.h"

namespace ha::platform::local {

class LocalPlatform;

// A run's output as the queue keeps it: masked, printable, at most this long.
inline constexpr std::size_t kMaxRunOutput = 8000;

// Holds nothing but the platform: make one wherever it is needed.
class ClusterFunctions {
 public:
  explicit ClusterFunctions(LocalPlatform& platform) : lp_(platform) {}

  // Queues a command of that type and line for every other node
  // (CommandRefused for anything but a known command).
  void add_cluster_command(const std::string& command_type, const std::string& command_line);
  // Queues a command from this node (its id and host name are filled in); the command's id.
  long queue_command(ClusterCommand command);

  // Runs, one after the other, the commands for this node that it has not
  // taken yet, and records each outcome in the queue. A command that is not a
  // known one is refused (exit code 126), never run. The number of commands taken.
  int run_pending_commands();
  // Runs one checked command; what it gave.
  CommandResult run_command(const ClusterCommand& command);

  // Asks each other node, over SSH, to run its own `vqadm ha join` with this
  // node as its primary: --passive or --active as its record's status says
  // (a node of any other status is left alone), under its recorded name, with
  // --over-api. Each node's outcome is logged, and shown to the operator when
  // `interactive`. Returns normally whatever the nodes answered.
  void run_joincluster_api_on_other_cluster_nodes(const Value& other_nodes, bool interactive,
                                                  const Value& takeover_payload);

  // Rewrites the node-list file from the node table this node can read
  // (PgNodeTable::keep_list_nodes_file_fresh); the HA service does it often.
  void refresh_node_list_file();

 private:
  ClusterQueue open_queue();
  bool this_node_is_primary();
  CommandResult copy_common_files(const ClusterCommand& command);
  std::shared_ptr<spdlog::logger> logger();

  LocalPlatform& lp_;
};

// Copies each of the COMMON_FILES that exists on this node to the same path
// on `host`, over SSH (a tar stream per path, unpacked there as the
// appliance's own files).
CommandResult copy_common_files_to(const Settings& settings, const std::string& host);

}  // namespace ha::platform::local
