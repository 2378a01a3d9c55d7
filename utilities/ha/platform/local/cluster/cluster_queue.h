// The cluster command queue: two tables in the appliance database, created
// when missing.
//   ha_cluster_commands      one row per queued command (see ClusterCommand);
//   ha_cluster_command_runs  one row per node that took a command: when it
//                            started and ended, its exit code and output.
// A node takes a command by inserting its run row, so each node runs each
// command at most once, even with two runners at a time; a command for the
// primary runs once, on whichever node is the primary when it is taken.
#pragma once

#include <string>
#include <vector>

#include "utilities/ha/platform/local/cluster/cluster_command.h"
#include "utilities/ha/platform/local/postgres/pg_connection.h"

namespace ha::platform::local {

inline constexpr const char* kCommandsTable = "ha_cluster_commands";
inline constexpr const char* kCommandRunsTable = "ha_cluster_command_runs";
// The exit code recorded for a run that was taken and never finished.
inline constexpr int kUnfinishedRunCode = 124;

struct QueuedCommand {
  long id = 0;
  ClusterCommand command;
};

class ClusterQueue {
 public:
  explicit ClusterQueue(const ConnParams& params);

  // Checks the command (CommandRefused) and queues it; its id.
  long add(const ClusterCommand& command, const Constants& consts);
  // The commands this node has not taken yet, oldest first: those addressed
  // to it, those for every node that another node queued, and, on the
  // primary, those for the primary that no node has taken.
  std::vector<QueuedCommand> pending_for(const std::string& node_id, bool is_primary);
  // True when this node now owns the run (no run of it by this node existed).
  bool take(long id, const std::string& node_id);
  void finish(long id, const std::string& node_id, int exit_code, const std::string& output);
  // Marks as failed (kUnfinishedRunCode) every run taken more than `seconds`
  // ago and not finished: its runner died or was cut off. The number marked.
  int fail_unfinished_runs(int seconds);

 private:
  void ensure_tables();
  PgConnection db_;
};

}  // namespace ha::platform::local
