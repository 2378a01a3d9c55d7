// The commands that the cluster's nodes queue for each other.
//
// A queued command is data, never a program: only the known kinds below are
// ever run, each from an argument vector built here, never through a shell.
//   "perform-allow-list"         a primary forwards an allow-list to the other
//                                nodes: "vqadm ha allowlist --nodes H1,H2,...";
//                                run as VQADM_PROGRAM ha allowlist --nodes LIST;
//   COMMAND_ID_REFRESH_CONFIG    the configuration refresh; its command is the
//                                no-op "echo ''", so there is nothing to run;
//   file_handler copy_common_files
//                                the primary copies the common files to the
//                                target node (no command line).
// Anything else, and any command line holding shell text or words that do not
// fit its kind, is refused with CommandRefused: at queueing time, and again by
// the node that would run it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/errors.h"

namespace ha::platform::local {

inline constexpr const char* kAllowListCommand = "perform-allow-list";
inline constexpr const char* kCopyCommonFiles = "copy_common_files";
inline constexpr const char* kFileHandler = "file_handler";
inline constexpr const char* kClusterHandler = "cluster";
inline constexpr const char* kHaManagerHandler = "hamanager";
// A node id that means whichever node is the primary when the command runs.
inline constexpr const char* kPrimaryNode = "PRIMARY_NODE";

class CommandRefused : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

struct ClusterCommand {
  std::string command_id;    // the kind: kAllowListCommand, COMMAND_ID_REFRESH_CONFIG, kCopyCommonFiles
  std::string handler_type;  // kClusterHandler, kHaManagerHandler or kFileHandler
  std::string command;       // the command line as queued; empty for a file handler
  // The node that runs it: a node id, kPrimaryNode, or absent for every node but the source.
  std::optional<std::string> node_id;
  std::optional<std::string> target_node_id;  // copy_common_files: where the files go
  std::string source_node_id;                 // the node that queued it
  std::string source_host;                    // that node's host name, as it gave it
};

enum class CommandKind { AllowList, NoOp, CopyCommonFiles };

struct CommandPlan {
  CommandKind kind;
  std::string hosts;  // AllowList: the host list, as given (comma-separated, maybe empty)
};

// Node ids are texts of letters, digits, ".", "_" and "-".
bool is_node_id(const std::string& text);

// What the command means, or CommandRefused naming why it is not run.
CommandPlan check_command(const ClusterCommand& command, const Constants& consts);

// The argument vector of an allow-list on this node.
std::vector<std::string> allow_list_argv(const std::string& vqadm_program, const std::string& hosts);

}  // namespace ha::platform::local
