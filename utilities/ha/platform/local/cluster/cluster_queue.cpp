#include "utilities/ha/platform/local/cluster/cluster_queue.h"

namespace ha::platform::local {

namespace {

// A run of the command c that counts as done for the node (parameter
// `node`): its own run, or for a command addressed to the primary (parameter
// `primary`) any node's run, so that a new primary does not run again what an
// earlier primary ran.
std::string run_of_command(const char* node, const char* primary) {
  return std::string("SELECT 1 FROM ") + kCommandRunsTable + " r WHERE r.command = c.id AND (r.node_id = " + node +
         " OR c.node_id = " + primary + ")";
}

Value text_or_absent(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

std::optional<std::string> optional_text(const Value& row, const char* key) {
  const Value v = get(row, key);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::string text_of(const Value& row, const char* key) { return optional_text(row, key).value_or(""); }

}  // namespace

ClusterQueue::ClusterQueue(const ConnParams& params) : db_(params) { ensure_tables(); }

void ClusterQueue::ensure_tables() {
  // Two nodes creating the tables at once would collide in the catalogue;
  // the transaction's advisory lock makes the second wait for the first.
  db_.exec("BEGIN");
  db_.exec("SELECT pg_advisory_xact_lock(7316201)");
  if (is_absent(db_.scalar("SELECT to_regclass($1)::text", {Value(kCommandsTable)})))
    db_.exec(std::string("CREATE TABLE ") + kCommandsTable +
             " (id bigserial PRIMARY KEY, command_id text NOT NULL, handler_type text NOT NULL,"
             " command text NOT NULL DEFAULT '', node_id text, target_node_id text,"
             " source_node_id text NOT NULL, source_host text NOT NULL DEFAULT '',"
             " created_at timestamptz NOT NULL DEFAULT now())");
  if (is_absent(db_.scalar("SELECT to_regclass($1)::text", {Value(kCommandRunsTable)})))
    db_.exec(std::string("CREATE TABLE ") + kCommandRunsTable + " (command bigint NOT NULL REFERENCES " +
             kCommandsTable +
             " (id) ON DELETE CASCADE, node_id text NOT NULL, started_at timestamptz NOT NULL DEFAULT now(),"
             " finished_at timestamptz, exit_code integer, output text NOT NULL DEFAULT '',"
             " PRIMARY KEY (command, node_id))");
  db_.exec("COMMIT");
}

long ClusterQueue::add(const ClusterCommand& c, const Constants& consts) {
  check_command(c, consts);
  const Value id =
      db_.scalar(std::string("INSERT INTO ") + kCommandsTable +
                     " (command_id, handler_type, command, node_id, target_node_id, source_node_id, source_host)"
                     " VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
                 {c.command_id, c.handler_type, c.command, text_or_absent(c.node_id), text_or_absent(c.target_node_id),
                  c.source_node_id, c.source_host});
  return static_cast<long>(to_whole_number(id));
}

std::vector<QueuedCommand> ClusterQueue::pending_for(const std::string& node_id, bool is_primary) {
  const Value rows = db_.query(
      std::string("SELECT c.id, c.command_id, c.handler_type, c.command, c.node_id, c.target_node_id,"
                  " c.source_node_id, c.source_host FROM ") +
          kCommandsTable + " c WHERE (c.node_id = $1 OR (c.node_id IS NULL AND c.source_node_id <> $1)" +
          " OR (c.node_id = $2 AND $3::boolean)) AND NOT EXISTS (" + run_of_command("$1", "$2") + ") ORDER BY c.id",
      {node_id, kPrimaryNode, is_primary});
  std::vector<QueuedCommand> out;
  for (const Value& row : rows) {
    QueuedCommand q;
    q.id = static_cast<long>(to_whole_number(get(row, "id")));
    q.command = ClusterCommand{
        text_of(row, "command_id"),    text_of(row, "handler_type"),         text_of(row, "command"),
        optional_text(row, "node_id"), optional_text(row, "target_node_id"), text_of(row, "source_node_id"),
        text_of(row, "source_host")};
    out.push_back(std::move(q));
  }
  return out;
}

bool ClusterQueue::take(long id, const std::string& node_id) {
  // The command's row lock makes a second runner wait and then see the first
  // one's run, so that a command for the primary is taken once even by two
  // nodes that both count as the primary.
  db_.exec("BEGIN");
  try {
    db_.exec(std::string("SELECT 1 FROM ") + kCommandsTable + " WHERE id = $1 FOR UPDATE", {id});
    const auto r = db_.exec(
        std::string("INSERT INTO ") + kCommandRunsTable + " (command, node_id) SELECT c.id, $2 FROM " + kCommandsTable +
            " c WHERE c.id = $1 AND NOT EXISTS (" + run_of_command("$2", "$3") + ") ON CONFLICT DO NOTHING",
        {id, node_id, kPrimaryNode});
    db_.exec("COMMIT");
    return r.affected == 1;
  } catch (...) {
    try {
      db_.exec("ROLLBACK");
    } catch (const DBAPIError&) {
      // the connection is gone: the transaction ended with it
    }
    throw;
  }
}

int ClusterQueue::fail_unfinished_runs(int seconds) {
  const auto r = db_.exec(std::string("UPDATE ") + kCommandRunsTable +
                              " SET finished_at = now(), exit_code = $2, output = $3"
                              " WHERE finished_at IS NULL AND started_at < now() - make_interval(secs => $1)",
                          {seconds, kUnfinishedRunCode,
                           "not finished within " + std::to_string(seconds) +
                               " s: the runner that took it ended without recording an outcome"});
  return static_cast<int>(r.affected);
}

void ClusterQueue::finish(long id, const std::string& node_id, int exit_code, const std::string& output) {
  db_.exec(std::string("UPDATE ") + kCommandRunsTable +
               " SET finished_at = now(), exit_code = $3, output = $4 WHERE command = $1 AND node_id = $2",
           {id, node_id, exit_code, output});
}

}  // namespace ha::platform::local
