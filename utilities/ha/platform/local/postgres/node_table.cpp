/*
 * Reads and changes the table of cluster nodes, and keeps a JSON copy of it in the node list file.
 * Local operations connect through open(), which also creates a missing table, and writes made
 * that way end by refreshing the file. When the configured database cannot be read, several reads
 * fall back to that file, some after trying this node's own replica first. Writes to another
 * node's database go through open_remote, which may skip them, and leave the file alone. Requests
 * that concern the cluster beyond the table are passed to the callbacks in cluster_.
 */
#include "utilities/ha/platform/local/postgres/node_table.h"

#include <algorithm>
#include <chrono>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/hostnames.h"
#include "utilities/ha/platform/local/host/test_points.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"
#include "utilities/ha/platform/local/postgres/pg_slots.h"

namespace ha::platform::local {

namespace {

// The quoted aliases keep their capitals in PostgreSQL and are the keys under which records are
// read here and from the node list file.
const std::string kColumns = R"(node_id AS "nodeId", node_name AS "nodeName", status, role, comment)";
const std::string kColumnsWithMetadata = kColumns + R"(, node_metadata AS "nodeMetadata")";

// `where` is pasted into the statement, so it must begin with a space and carry values only as $n
// parameters. Ids are sorted as text: "10" comes before "9".
std::string select_nodes(const std::string& where, bool metadata = false) {
  return "SELECT " + (metadata ? kColumnsWithMetadata : kColumns) + " FROM " + NODE_TABLE + where + " ORDER BY node_id";
}

// The id column is text, so ids are compared in their text form; an absent id becomes the empty
// text.
std::string id_text(const Value& id) { return is_absent(id) ? "" : text_form(id); }

// A node-table value as it is stored: absent stays NULL, text as it is, anything else in its text form.
Value column(const Value& v) {
  if (is_absent(v) || v.is_string()) return v;
  return text_form(v);
}

}  // namespace

void ensure_node_table(PgConnection& conn) {
  // Looked up first: a standby refuses CREATE even with IF NOT EXISTS.
  if (truthy(conn.scalar("SELECT to_regclass($1) IS NOT NULL", {NODE_TABLE}))) return;
  // IF NOT EXISTS still matters after the lookup, since another session may create the table in
  // between. The primary key on node_id is what ON CONFLICT in add_or_update_node depends on.
  conn.exec(std::string("CREATE TABLE IF NOT EXISTS ") + NODE_TABLE +
            " (node_id text PRIMARY KEY, node_name text, status text, role text, comment text,"
            " node_metadata jsonb NOT NULL DEFAULT '{}'::jsonb, updated_at timestamptz NOT NULL DEFAULT now())");
}

// The caller owns the returned connection and may rely on the table being there. Connection errors
// are not handled here: reads with a fallback catch DBAPIError, writes let it through.
PgConnection PgNodeTable::open() {
  PgConnection conn = engine_.connect();
  ensure_node_table(conn);
  return conn;
}

// An empty result tells the caller to skip its write; the reason has then been logged with the
// text in `what`. That happens when the parameters cannot be built or the database does not
// answer. A database that answers but refuses the connection leads to an exception instead.
std::optional<PgConnection> PgNodeTable::open_remote(const Value& pg_config, const char* what) {
  ConnParams params;
  try {
    params = params_for_pg_config(pg_config, ctx_, ctx_.settings.remote_connect_timeout);
  } catch (const DBAPIError& e) {
    ctx_.log().warn(std::string("Skipped ") + what + ": " + e.what());
    return std::nullopt;
  }
  std::optional<PgConnection> conn;
  // A steady clock, so that setting the system time during the attempt cannot distort the measured
  // wait.
  const auto started = std::chrono::steady_clock::now();
  try {
    conn.emplace(params);
  } catch (const DBAPIError& e) {
    // A database that answered and refused the login still names this node as
    // it was: that is an error. Asked only when the attempt did not use up its
    // time, so that a host that does not answer is not waited for twice
    // (libpq counts its limit in whole seconds, so it may end up to one early).
    const bool timed_out =
        std::chrono::steady_clock::now() - started >= std::chrono::seconds(std::max(1, params.connect_timeout - 1));
    // With a connect_timeout of 10, an attempt that lasted 9 seconds or more counts as timed out
    // and is skipped. One that failed after 1 second leads to the extra question, and the first
    // error is rethrown if the server answers.
    if (!timed_out && server_answers(params)) throw;
    // A failover runs exactly when the old primary is down: not answering is expected.
    ctx_.log().warn(std::string("Skipped ") + what + " on " + params.where() + ": the database does not answer (" +
                    e.what() + ")");
    return std::nullopt;
  }
  // Outside the try blocks: once connected, a failure to look up or create the table reaches the
  // caller.
  ensure_node_table(*conn);
  return conn;
}

// A PlatformError is logged and not passed on, because callers have already made their change in
// the table and a stale file must not make that look failed. The metadata column is not selected,
// so records read from the file have no nodeMetadata.
void PgNodeTable::refresh_list_nodes_file(PgConnection& conn) {
  try {
    Value rows = conn.query(select_nodes(""));
    write_file_atomic(ctx_.settings.list_nodes_file, rows.dump(2) + "\n", 0640);
  } catch (const PlatformError& e) {
    ctx_.log().warn(std::string("Could not refresh the node list file: ") + e.what());
  }
}

// A missing file is an empty list, but a damaged one is an error, so that it is not mistaken for a
// cluster without nodes.
Value PgNodeTable::read_list_nodes_file() {
  std::optional<std::string> text = read_file_if_exists(ctx_.settings.list_nodes_file);
  if (!text) return Value::array();
  Value list;
  try {
    list = Value::parse(*text);
  } catch (const Value::exception&) {
    throw PlatformError("the node list file " + ctx_.settings.list_nodes_file + " is not valid JSON");
  }
  // Callers look up keys in the entries without checking them, so each entry must be an object. An
  // empty list passes.
  if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const Value& r) { return r.is_object(); })) {
    throw PlatformError("the node list file " + ctx_.settings.list_nodes_file + " does not hold a list of nodes");
  }
  return list;
}

// Gives null when this node has no row; the primary key rules out a second one.
Value PgNodeTable::own_record(PgConnection& conn) {
  Value rows = conn.query(select_nodes(" WHERE node_id = $1"), {id_text(ctx_.self_node_id())});
  return rows.empty() ? Value(nullptr) : rows[0];
}

// ---- reads ----

Value PgNodeTable::get_cluster_nodes(bool is_active, bool is_primary) {
  try {
    PgConnection conn = open();
    std::string where;
    std::vector<Value> params;
    if (is_active) {
      params.push_back(VQConstants::VQ_NODE_ACTIVE);
      where += " WHERE status = $" + std::to_string(params.size());
    }
    // Placeholders are numbered by the parameters added so far: with both filters the text is
    // "status = $1 AND role = $2", with this one alone "role = $1".
    if (is_primary) {
      params.push_back(VQConstants::VQ_NODE_ROLE_PRIMARY);
      where += (where.empty() ? " WHERE" : " AND") + std::string(" role = $") + std::to_string(params.size());
    }
    Value rows = conn.query(select_nodes(where), params);
    // The refresh runs its own query of the table, so a write in between can make the file newer
    // than the rows returned.
    if (!is_active && !is_primary) refresh_list_nodes_file(conn);
    return rows;
  } catch (const DBAPIError& e) {
    ctx_.log().warn(std::string("Could not read the cluster nodes: ") + e.what());
    // Null marks a failed read and differs from the empty list of a table without matching rows;
    // get_node_list turns it into an error.
    return nullptr;
  }
}

Value PgNodeTable::get_cluster_node(const Value& node_id, bool fetchMetadata) {
  PgConnection conn = open();
  // The result is a list of no or one record, not the record itself.
  return conn.query(select_nodes(" WHERE node_id = $1", fetchMetadata), {id_text(node_id)});
}

Value PgNodeTable::get_node_from_db_or_list_node_file() {
  try {
    PgConnection conn = open();
    Value record = own_record(conn);
    // A missing row falls through to the file just as a failed read does; own_record_for_role
    // differs on this point.
    if (!is_absent(record)) return record;
  } catch (const DBAPIError& e) {
    ctx_.log().warn(std::string("Could not read this node from the node table, using the node list file: ") + e.what());
  }
  Value self = ctx_.self_node_id();
  for (const Value& record : read_list_nodes_file()) {
    if (equals(get(record, "nodeId"), self)) return record;
  }
  return nullptr;
}

Value PgNodeTable::get_other_cluster_nodes() {
  PgConnection conn = open();
  return conn.query(select_nodes(" WHERE node_id <> $1"), {id_text(ctx_.self_node_id())});
}

void PgNodeTable::keep_list_nodes_file_fresh() {
  try {
    PgConnection conn = open();
    refresh_list_nodes_file(conn);
    return;
  } catch (const DBAPIError&) {
    // The table the configuration names does not answer (the primary's, on a
    // secondary whose primary is down): this node's replica of it follows.
  }
  // Errors from this second connection go to the caller, as no further source is left to try.
  PgConnection local = connect_local(ctx_);
  // The table is only looked up, not created as open() would, because a replica refuses CREATE.
  if (!truthy(local.scalar("SELECT to_regclass($1) IS NOT NULL", {NODE_TABLE}))) return;
  refresh_list_nodes_file(local);
}

Value PgNodeTable::get_other_nodes_from_list_nodes_json() {
  // Read when the configured node table cannot be (a takeover whose old
  // primary is down): this node's own replica of the table, the database the
  // takeover is about to promote, is fresher than any file, so it rewrites the
  // file first when it answers.
  try {
    PgConnection local = connect_local(ctx_);
    if (truthy(local.scalar("SELECT to_regclass($1) IS NOT NULL", {NODE_TABLE}))) refresh_list_nodes_file(local);
  } catch (const DBAPIError& e) {
    ctx_.log().warn(std::string("Could not read this node's own copy of the node table: ") + e.what());
  }
  Value self = ctx_.self_node_id();
  Value others = Value::array();
  // Runs whether or not the local copy answered; if it did not, the last saved contents are used,
  // and a missing file gives an empty list.
  for (const Value& record : read_list_nodes_file()) {
    if (!equals(get(record, "nodeId"), self)) others.push_back(record);
  }
  return others;
}

std::vector<std::string> PgNodeTable::get_other_cluster_node_hostnames() {
  std::vector<std::string> names;
  for (const Value& record : get_other_cluster_nodes()) {
    Value name = get(record, "nodeName");
    if (!truthy(name)) continue;
    const std::string text = text_form(name);
    // A name that is no host cannot be allow-listed, nor reached; the re-join
    // of the other nodes must not stop at it (the join request reports it).
    if (!is_host_name(text) && !is_ipv4_address(text) && !is_ipv6_address(text)) {
      ctx_.log().warn("The node name " + text + " of node " + id_text(get(record, "nodeId")) +
                      " is not a host name: it is left out of the host names");
      continue;
    }
    names.push_back(text);
  }
  return names;
}

Value PgNodeTable::own_record_for_role() {
  try {
    PgConnection conn = open();
    // If the database answers without a row for this node, the result is null and the file is not
    // consulted. A stale file therefore cannot give a role to a node that was removed from the
    // table; the file counts only when the database fails.
    return own_record(conn);
  } catch (const DBAPIError& e) {
    ctx_.log().warn(std::string("Could not read this node's role from the node table, using the node list file: ") +
                    e.what());
  }
  Value self = ctx_.self_node_id();
  for (const Value& record : read_list_nodes_file()) {
    if (equals(get(record, "nodeId"), self)) return record;
  }
  return nullptr;
}

// Role and status must both match, so a primary marked faulted is not primary here. With no
// record, or with a status that is neither active nor passive, all three questions answer false.
// Each call reads the record anew, so two calls in a row can see different states.
bool PgNodeTable::is_primary() {
  Value own = own_record_for_role();
  return !is_absent(own) && equals(get(own, "role"), VQConstants::VQ_NODE_ROLE_PRIMARY) &&
         equals(get(own, "status"), VQConstants::VQ_NODE_ACTIVE);
}

bool PgNodeTable::is_secondary() {
  Value own = own_record_for_role();
  return !is_absent(own) && equals(get(own, "role"), VQConstants::VQ_NODE_ROLE_SECONDARY) &&
         equals(get(own, "status"), VQConstants::VQ_NODE_ACTIVE);
}

// Looks at the status alone, whatever the role is.
bool PgNodeTable::is_passive() {
  Value own = own_record_for_role();
  return !is_absent(own) && equals(get(own, "status"), VQConstants::VQ_NODE_PASSIVE);
}

// ---- writes ----

void PgNodeTable::add_or_update_node(const std::string& node_name, const NodeRow& row) {
  PgConnection conn = open();
  // The column is NOT NULL, so anything but an object is stored as {}.
  Value metadata = row.nodeMetadata && row.nodeMetadata->is_object() ? *row.nodeMetadata : Value::object();
  // An existing row is overwritten in full: an absent role, status or comment becomes NULL and old
  // metadata is replaced, not merged. Use update_node to change single columns.
  conn.exec(
      std::string("INSERT INTO ") + NODE_TABLE +
          " (node_id, node_name, role, status, comment, node_metadata, updated_at)"
          " VALUES ($1, $2, $3, $4, $5, $6::jsonb, now())"
          " ON CONFLICT (node_id) DO UPDATE SET node_name = EXCLUDED.node_name, role = EXCLUDED.role,"
          " status = EXCLUDED.status, comment = EXCLUDED.comment, node_metadata = EXCLUDED.node_metadata,"
          " updated_at = now()",
      {id_text(ctx_.self_node_id()), node_name, column(row.role), column(row.status), column(row.comment), metadata});
  refresh_list_nodes_file(conn);
  ZELVO_TEST_POINT("node-registered");
}

namespace {

// "SET status = $2, comment = $3, updated_at = now()" for the columns given.
std::string set_clause(const NodeColumns& columns, std::vector<Value>& params) {
  // Numbering continues from what `params` already holds, so callers must put the node id in first
  // as $1. The names go into the SQL unescaped and must stay literals.
  std::string sql;
  auto add = [&](const char* name, const std::optional<Value>& v) {
    // An empty optional leaves the column alone, whereas an optional holding null writes NULL.
    if (!v) return;
    params.push_back(column(*v));
    sql += std::string(name) + " = $" + std::to_string(params.size()) + ", ";
  };
  add("status", columns.status);
  add("role", columns.role);
  add("comment", columns.comment);
  return sql.empty() ? sql : " SET " + sql + "updated_at = now()";
}

}  // namespace

void PgNodeTable::update_node(const Value& node_id, const NodeColumns& columns) {
  std::vector<Value> params{id_text(node_id)};
  std::string set = set_clause(columns, params);
  // With no column given, nothing is connected and updated_at keeps its value.
  if (set.empty()) return;
  PgConnection conn = open();
  ExecResult r = conn.exec(std::string("UPDATE ") + NODE_TABLE + set + " WHERE node_id = $1", params);
  // A missing row is only noted at debug level here, while update_node_name treats it as an error.
  if (r.affected == 0) ctx_.log().debug("No node-table row for node " + id_text(node_id) + " to update");
  refresh_list_nodes_file(conn);
}

void PgNodeTable::update_node_in_remote_db(const Value& comment, const Value& pg_config, const Value& status,
                                           const Value& role) {
  auto conn = open_remote(pg_config, "the update of this node's row");
  if (!conn) return;
  std::vector<Value> params{id_text(ctx_.self_node_id())};
  // All three columns are passed, so an absent value is written as NULL and the SET clause is not
  // empty.
  std::string set = set_clause(NodeColumns{.status = status, .role = role, .comment = comment}, params);
  conn->exec(std::string("UPDATE ") + NODE_TABLE + set + " WHERE node_id = $1", params);
}

void PgNodeTable::update_comment_in_remote_db(const Value& comment, const Value& pg_config) {
  auto conn = open_remote(pg_config, "the comment of this node's row");
  if (!conn) return;
  std::vector<Value> params{id_text(ctx_.self_node_id())};
  std::string set = set_clause(NodeColumns{.comment = comment}, params);
  conn->exec(std::string("UPDATE ") + NODE_TABLE + set + " WHERE node_id = $1", params);
}

void PgNodeTable::mark_other_nodes_as_faulted() {
  PgConnection conn = open();
  // Applies to every other row whatever its status was; the roles stay as they are.
  conn.exec(std::string("UPDATE ") + NODE_TABLE + " SET status = $2, updated_at = now() WHERE node_id <> $1",
            {id_text(ctx_.self_node_id()), VQConstants::VQ_NODE_FAULTED});
  refresh_list_nodes_file(conn);
}

void PgNodeTable::mark_other_nodes_as_faulted(const Value& pg_config) {
  auto conn = open_remote(pg_config, "marking the other nodes as faulted");
  if (!conn) return;
  conn->exec(std::string("UPDATE ") + NODE_TABLE + " SET status = $2, updated_at = now() WHERE node_id <> $1",
             {id_text(ctx_.self_node_id()), VQConstants::VQ_NODE_FAULTED});
}

void PgNodeTable::remove_cluster_node(const Value& nodeId) {
  PgConnection conn = open();
  // An id that is not in the table deletes nothing and raises no error.
  conn.exec(std::string("DELETE FROM ") + NODE_TABLE + " WHERE node_id = $1", {id_text(nodeId)});
  refresh_list_nodes_file(conn);
}

void PgNodeTable::remove_other_node_entries_from_db() {
  PgConnection conn = open();
  conn.exec(std::string("DELETE FROM ") + NODE_TABLE + " WHERE node_id <> $1", {id_text(ctx_.self_node_id())});
  refresh_list_nodes_file(conn);
}

Value PgNodeTable::get_other_node_that_took_over() {
  // Checked before any reading, as the rows are of no use without the callback.
  if (!cluster_.other_node_that_took_over) throw PlatformError("this node cannot ask the other nodes");
  Value rows;
  try {
    PgConnection local = connect_local(ctx_);
    if (truthy(local.scalar("SELECT to_regclass($1) IS NOT NULL", {NODE_TABLE}))) rows = local.query(select_nodes(""));
  } catch (const DBAPIError& e) {
    ctx_.log().warn(std::string("Could not read this node's own copy of the node table: ") + e.what());
  }
  // Covers a failed read, a missing table and an empty one alike: in each case the saved list
  // names the nodes to ask.
  if (!rows.is_array() || rows.empty()) rows = read_list_nodes_file();
  return cluster_.other_node_that_took_over(rows);
}

void PgNodeTable::update_node_name(const std::string& node_name) {
  PgConnection conn = open();
  ExecResult r =
      conn.exec(std::string("UPDATE ") + NODE_TABLE + " SET node_name = $2, updated_at = now() WHERE node_id = $1",
                {id_text(ctx_.self_node_id()), node_name});
  // Thrown before the refresh, so the file stays untouched when the name was not stored.
  if (r.affected == 0) {
    throw PlatformError("this node (" + id_text(ctx_.self_node_id()) + ") is not in the node table of " +
                        conn.params().where());
  }
  refresh_list_nodes_file(conn);
}

// ---- cluster functions outside the node table ----

void PgNodeTable::add_cluster_command(const std::string& command_type, const std::string& command_line) {
  // Calling an empty std::function would throw std::bad_function_call, which names no cause; the
  // check gives the operator a readable error.
  if (!cluster_.add_cluster_command) throw PlatformError("the cluster command queue is not available on this node");
  cluster_.add_cluster_command(command_type, command_line);
}

void PgNodeTable::run_joincluster_api_on_other_cluster_nodes(const Value& other_nodes, bool interactive,
                                                             const Value& takeover_payload) {
  if (!cluster_.run_joincluster_api_on_other_cluster_nodes) {
    throw PlatformError("join requests to the other nodes are not available on this node");
  }
  cluster_.run_joincluster_api_on_other_cluster_nodes(other_nodes, interactive, takeover_payload);
}

}  // namespace ha::platform::local
