#include "utilities/ha/platform/local/cluster/cluster_functions.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/files.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/ssh_client.h"
#include "utilities/ha/platform/local/local_platform.h"
#include "utilities/ha/platform/local/postgres/node_table.h"
#include "utilities/ha/platform/local/postgres/pg_areas.h"

namespace ha::platform::local {

namespace {

// What the queue keeps of a run's output: no secret, nothing the database
// would refuse as text, and not without end.
std::string tidy_output(const SecretMask& mask, const std::string& text) {
  std::string out = mask.apply(text);
  for (char& c : out)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') || static_cast<unsigned char>(c) >= 0x7f)
      c = '?';
  if (out.size() > kMaxRunOutput) out = out.substr(0, kMaxRunOutput) + "...";
  return out;
}

std::string self_id(LocalPlatform& lp) { return text_form(lp.settings().consts.SELF_NODE_ID); }

}  // namespace

std::shared_ptr<spdlog::logger> ClusterFunctions::logger() { return lp_.logging().get("ha.platform.cluster"); }

ClusterQueue ClusterFunctions::open_queue() {
  const Value config = lp_.conf().read_config_file();
  lp_.secrets().add_from_config(config);
  const PgSettings pg = pg_settings_from(lp_.settings());
  return ClusterQueue(params_for_pg_config(get_or_absent(config, POSTGRES_SECTION), pg, pg.connect_timeout));
}

bool ClusterFunctions::this_node_is_primary() {
  try {
    return lp_.node().is_primary();
  } catch (const PlatformError& e) {
    logger()->debug("Cannot tell whether this node is the primary ({}): commands for the primary wait", e.what());
    return false;
  }
}

void ClusterFunctions::add_cluster_command(const std::string& command_type, const std::string& command_line) {
  queue_command(ClusterCommand{command_type, kClusterHandler, command_line, std::nullopt, std::nullopt, "", ""});
}

long ClusterFunctions::queue_command(ClusterCommand command) {
  command.source_node_id = self_id(lp_);
  command.source_host = lp_.host().get_fqdn();
  const long id = open_queue().add(command, lp_.settings().consts);
  logger()->info("Queued the cluster command {} ({}) as {} for {}", command.command_id,
                 command.command.empty() ? command.handler_type : command.command, id,
                 command.node_id ? "node " + *command.node_id : std::string("every other node"));
  return id;
}

int ClusterFunctions::run_pending_commands() {
  ClusterQueue queue = open_queue();
  const std::string self = self_id(lp_);
  const int limit = std::max(1, static_cast<int>(lp_.settings().CLUSTER_COMMAND_RUN_LIMIT));
  if (const int failed = queue.fail_unfinished_runs(limit))
    logger()->warn("Marked {} cluster command run(s) as failed: taken more than {} s ago and never finished", failed,
                   limit);
  int taken = 0;
  for (const QueuedCommand& q : queue.pending_for(self, this_node_is_primary())) {
    if (!queue.take(q.id, self)) continue;  // another runner of this node has it
    ++taken;
    CommandResult r;
    try {
      r = run_command(q.command);
    } catch (const CommandRefused& e) {
      r = {126, "", std::string("refused: ") + e.what()};
    } catch (const PlatformError& e) {
      r = {1, "", e.what()};
    }
    const std::string output = tidy_output(lp_.secrets(), r.out + r.err);
    queue.finish(q.id, self, r.code, output);
    if (r.code == 0)
      logger()->info("Ran the cluster command {} ({}) from node {}", q.id, q.command.command_id,
                     q.command.source_node_id);
    else
      logger()->warn("The cluster command {} ({}) from node {} ended with code {}: {}", q.id, q.command.command_id,
                     q.command.source_node_id, r.code, output);
  }
  return taken;
}

CommandResult ClusterFunctions::run_command(const ClusterCommand& command) {
  const CommandPlan plan = check_command(command, lp_.settings().consts);
  switch (plan.kind) {
    case CommandKind::AllowList:
      return lp_.host().execute_cmd(allow_list_argv(lp_.settings().VQADM_PROGRAM, plan.hosts),
                                    {.ignore_failure = true});
    case CommandKind::NoOp:
      return {0, "nothing to run: " + command.command_id + " carries a no-op", ""};
    case CommandKind::CopyCommonFiles:
      return copy_common_files(command);
  }
  throw CommandRefused("unknown command kind");
}

CommandResult ClusterFunctions::copy_common_files(const ClusterCommand& command) {
  if (!this_node_is_primary()) return {1, "", "only the primary copies the common files to other nodes"};
  const std::string target = command.target_node_id.value_or("");
  if (target == self_id(lp_)) return {0, "the target is this node: nothing to copy", ""};

  std::string host;
  if (target == command.source_node_id && !command.source_host.empty()) {
    host = command.source_host;  // a joining node asks for itself, by the name it gave
  } else {
    const Value records = lp_.node().get_cluster_node(target);
    if (records.is_array() && !records.empty()) host = text_form(get(records.at(0), "nodeName"));
    if (host.empty() || host == "None") return {1, "", "the node table has no node " + target};
  }

  return copy_common_files_to(lp_.settings(), host);
}

CommandResult copy_common_files_to(const Settings& settings, const std::string& host) {
  const SshTarget to = target_for_host(settings, host);
  std::string copied;
  for (const std::string& path : settings.COMMON_FILES) {
    const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
    const std::string parent = normal.parent_path().string(), name = normal.filename().string();
    if (name.empty() || name == "." || name == ".." || !entry_exists(normal.string())) continue;

    Command pack;
    pack.argv = {"tar", "-C", parent, "-cf", "-", "--", name};
    const CommandResult archive = run_command(pack).result;
    if (archive.code != 0) return {archive.code, "", "cannot pack " + normal.string() + ": " + archive.err};
    CommandResult r = run_over_ssh(to, {"mkdir", "-p", "--", parent});
    if (r.code == 0) r = run_over_ssh(to, {"tar", "-C", parent, "--no-same-owner", "-xf", "-"}, archive.out);
    if (r.code != 0) return {r.code, "", "cannot copy " + normal.string() + " to " + ssh_failure(to, r)};
    copied += (copied.empty() ? "" : ", ") + normal.string();
  }
  if (copied.empty()) return {0, "no common files on this node to copy", ""};
  return {0, "copied " + copied + " to " + host, ""};
}

void ClusterFunctions::refresh_node_list_file() {
  auto* table = dynamic_cast<PgNodeTable*>(&lp_.node());
  if (table == nullptr) throw PlatformError("this node's node table keeps no node-list file");
  table->keep_list_nodes_file_fresh();
}

}  // namespace ha::platform::local
