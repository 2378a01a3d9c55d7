// Connection and credential checks, promotion, the account's password, lag and the details text.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/postgres/node_table.h"
#include "utilities/ha/platform/local/postgres/pg_conf.h"
#include "utilities/ha/platform/local/postgres/pg_fence.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"
#include "utilities/ha/platform/local/postgres/pg_postgres.h"
#include "utilities/ha/platform/local/postgres/pg_slots.h"

namespace ha::platform::local {

namespace {

// Follows symbolic links. A stat that fails for another reason, such as a directory that may not
// be searched, also counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

// True means that a new login and a query both worked just now. Only a DBAPIError turns into
// false; other exceptions pass to the caller.
bool LocalPostgres::can_connect_to_postgresql(const Value& pg_config) {
  if (!pg_config.is_object()) return false;
  try {
    PgConnection conn(params_for_pg_config(pg_config, ctx_, ctx_.settings.connect_timeout));
    conn.exec("SELECT 1");
    return true;
  } catch (const DBAPIError& e) {
    ctx_.log().debug(std::string("PostgreSQL does not answer: ") + e.what());
    return false;
  }
}

// Gives back true with an empty text, or false with a sentence ready to be shown to a user.
std::pair<bool, std::string> LocalPostgres::check_postgres_connection(const Value& pg_config,
                                                                      const std::string& node_type,
                                                                      bool connect_from_localhost) {
  if (!pg_config.is_object()) {
    return {false, "The PostgreSQL configuration of the " + node_type + " node is missing."};
  }
  // From localhost the node's own server is meant, unless its database is external.
  bool local = connect_from_localhost && !truthy(get(pg_config, PG_EXTERNAL));
  // Built before the try because the failure text needs params.where(). An error raised while
  // building them reaches the caller as an exception, not as a false result.
  ConnParams params =
      local ? local_params(pg_config, ctx_) : params_for_pg_config(pg_config, ctx_, ctx_.settings.connect_timeout);
  try {
    PgConnection conn(params);
    conn.exec("SELECT 1");
    return {true, ""};
  } catch (const DBAPIError& e) {
    return {false, "Unable to connect to the PostgreSQL database of the " + node_type + " node (" + params.where() +
                       "): " + e.what() + ". Please make sure that PostgreSQL is running and reachable."};
  }
}

// With silent set to true a failed login is logged as a warning and the method returns just as it
// does on success, so the caller cannot tell the two apart. With silent absent or false the
// failure is printed and the process ends with code 1.
void LocalPostgres::verify_postgresql_credentials(const Value& pg_config, std::optional<bool> silent) {
  // Names the database in the message when building the parameters itself fails, before
  // params.where() is known.
  std::string where = "the given database";
  try {
    ConnParams params = params_for_pg_config(pg_config, ctx_, ctx_.settings.connect_timeout);
    where = params.where();
    PgConnection conn(params);
    conn.exec("SELECT 1");
    ctx_.log().info("PostgreSQL credentials verified for " + where);
  } catch (const DBAPIError& e) {
    std::string message = "The PostgreSQL credentials for " + where + " could not be verified: " + e.what();
    if (silent.value_or(false)) {
      ctx_.log().warn(message);
      return;
    }
    ctx_.log().error(message);
    ctx_.out().print_error(message);
    exit_process(1);
  }
}

// Asks the server to promote, then returns only when a new session finds it writable; otherwise it
// raises. A server that is already out of recovery is only freed of its write fence, so a repeated
// call after a finished promotion does not promote again. A configuration that is no object is
// treated like an external database: nothing is done.
void LocalPostgres::promote_as_master(const Value& pg_config) {
  if (!pg_config.is_object() || truthy(get(pg_config, PG_EXTERNAL))) {
    ctx_.log().info("The database is external: nothing to promote on this node");
    return;
  }
  ConnParams params = params_for_pg_config(pg_config, ctx_, ctx_.settings.connect_timeout);
  // Optional because the session may be opened in either of two places, and because it must be
  // closed by reset() before the wait begins.
  std::optional<PgConnection> conn;
  try {
    conn.emplace(params);
  } catch (const DBAPIError&) {
    // A stopped standby is started first; a stopped primary is not this step's business.
    if (!exists(ctx_.settings.data_dir + "/standby.signal")) throw;
    // The second attempt to connect has no catch of its own: if the started server still refuses
    // the session, the DBAPIError goes to the caller.
    start_postgresql();
    conn.emplace(params);
  }
  if (!truthy(conn->scalar("SELECT pg_is_in_recovery()"))) {
    // A primary that fenced itself after another node replaced it becomes
    // writable again only here: its own takeover or leave.
    if (lift_write_fence(*conn))
      ctx_.log().warn("Lifted the write fence of PostgreSQL on " + params.where() + ": this node is a primary again");
    ctx_.log().info("PostgreSQL on " + params.where() + " is not a standby: nothing to promote");
    return;
  }
  ctx_.log().info("Promoting PostgreSQL on " + params.where());
  // Not waited for inside pg_promote: a session waiting there holds a
  // snapshot, and WAL still to be replayed before the promotion may remove
  // rows that snapshot could see. Replay then waits for the session
  // (max_standby_streaming_delay) and cancels it, and a takeover under write
  // load fails. The wait is the poll below, on short sessions.
  if (!truthy(conn->scalar("SELECT pg_promote(false)")))
    throw PlatformError("PostgreSQL on " + params.where() + " could not be told to promote");
  conn.reset();
  // Writable means: out of recovery and accepting read-write transactions on a new session.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ctx_.settings.server_timeout);
  // Both conditions are needed: a server whose recovery is over but whose new sessions default to
  // read-only reports "on" for the second one, and the polling goes on. The deadline is looked at
  // only after an attempt, so one begun just before it may still succeed, or run past it by the
  // connection timeout.
  while (true) {
    try {
      PgConnection check(params);
      if (!truthy(check.scalar("SELECT pg_is_in_recovery()")) &&
          equals(check.scalar("SELECT current_setting('transaction_read_only')"), "off")) {
        break;
      }
    } catch (const DBAPIError& e) {
      // Before the deadline a failed attempt just leads to the next one. After it, the database's
      // own error is passed on, as it says more than the general message below.
      if (std::chrono::steady_clock::now() > deadline) throw;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw PlatformError("PostgreSQL on " + params.where() + " did not become writable within " +
                          std::to_string(ctx_.settings.server_timeout) + " seconds of its promotion");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ctx_.log().info("PostgreSQL on " + params.where() + " is now a primary");
}

// Changes the password of the account it logs in as, so the server must still accept the login
// that pg_config describes. pg_config itself is not updated here.
void LocalPostgres::restore_vantpgsql_password(const Value& pg_config, const Value& original_pwd) {
  if (is_absent(original_pwd)) throw PlatformError("no password was given to restore for the database account");
  std::string target = text_form(original_pwd);
  // Registered before connecting, so that the context knows the value before any later message is
  // made.
  ctx_.secret(target);
  ConnParams params = params_for_pg_config(pg_config, ctx_, ctx_.settings.connect_timeout);
  // Compares with the password in the parameters; the server is not asked.
  if (params.password == target) {
    ctx_.log().debug("The database account already has the password to restore");
    return;
  }
  PgConnection conn(params);
  // The verifier is computed here: the clear password is never sent, logged or put on a command line.
  std::string verifier = conn.encrypt_password(target, params.user);
  // ALTER ROLE takes no bind parameters, so the name and the verifier are quoted into the
  // statement, one as an identifier and one as a literal.
  conn.exec("ALTER ROLE " + conn.quote_identifier(params.user) + " PASSWORD " + conn.quote_literal(verifier));
  ctx_.log().info("Restored the password of the database account " + params.user + " on " + params.where());
}

// Returns 0 on a server that is not in recovery, null when no WAL position is known, and otherwise
// a number of bytes: with the primary at 0/3000060 and replay here at 0/3000000 the lag is 0x60,
// so 96. The newest position is read before the replay position, so replay may have passed it
// meanwhile; greatest() turns a difference of -48 into 0.
Value LocalPostgres::get_lag_for_current_node() {
  PgConnection local = connect_local(ctx_);
  if (!truthy(local.scalar("SELECT pg_is_in_recovery()"))) return 0;
  // The newest WAL position known: the primary's when it answers, else what this standby received.
  Value newest = nullptr;
  Value primary = ctx_.current_pg_config();
  if (primary.is_object()) {
    try {
      PgConnection conn(params_for_pg_config(primary, ctx_, ctx_.settings.remote_connect_timeout));
      // pg_current_wal_lsn() raises an error during recovery, so a configured primary that is
      // itself a standby answers NULL and the local position is used instead.
      newest = conn.scalar("SELECT CASE WHEN pg_is_in_recovery() THEN NULL ELSE pg_current_wal_lsn()::text END");
    } catch (const DBAPIError& e) {
      ctx_.log().debug(std::string("The primary does not answer for the lag: ") + e.what());
    }
  }
  // This position covers only WAL that has arrived here, so the lag can read 0 while a silent
  // primary is far ahead.
  if (is_absent(newest)) newest = local.scalar("SELECT pg_last_wal_receive_lsn()::text");
  // A standby that has streamed nothing yet has no received position. Null keeps this unknown lag
  // apart from 0, which means caught up.
  if (is_absent(newest)) return nullptr;
  // Bytes of WAL not yet replayed here.
  Value lag =
      local.scalar("SELECT greatest(pg_wal_lsn_diff($1::pg_lsn, pg_last_wal_replay_lsn()), 0)::bigint", {newest});
  return lag;
}

// Collects the text line by line, so a database that fails part way keeps the lines gathered so
// far and adds a "Server" line with the error.
std::string LocalPostgres::get_postgres_details_msg() {
  Value pg = ctx_.current_pg_config();
  bool external = pg.is_object() && truthy(get(pg, PG_EXTERNAL));
  std::string out = "PostgreSQL details\n";
  // Pads the name so that the values start in one column: "Role" has 4 letters and gets 16 spaces
  // after its colon. A name of 20 or more still gets one.
  auto line = [&](const std::string& name, const std::string& value) {
    out += "  " + name + ":" + std::string(name.size() < 20 ? 20 - name.size() : 1, ' ') + value + "\n";
  };
  if (pg.is_object()) {
    line("Configured database", text_form(get(pg, PG_HOST, "")) + ":" + text_form(get(pg, PG_PORT, "")) +
                                    (external ? " (external)" : " (local)"));
  } else {
    line("Configured database", "none");
  }
  if (!external) line("Data directory", ctx_.settings.data_dir);
  try {
    // Without a configuration object, external is false and this node's own server is described.
    PgConnection conn =
        external ? PgConnection(params_for_pg_config(pg, ctx_, ctx_.settings.connect_timeout)) : connect_local(ctx_);
    line("Server version", text_form(conn.scalar("SELECT current_setting('server_version')")));
    bool standby = truthy(conn.scalar("SELECT pg_is_in_recovery()"));
    if (standby) {
      // The view has a row only while a WAL receiver process runs, so an empty result means that
      // nothing is being streamed at this moment.
      Value rx = conn.query("SELECT sender_host, sender_port, slot_name, status FROM pg_stat_wal_receiver");
      if (rx.empty()) {
        line("Role", "standby, not streaming");
      } else {
        const Value& r = rx[0];
        line("Role", "standby of " + text_form(get(r, "sender_host", "")) + ":" + text_form(get(r, "sender_port", "")) +
                         " (" + text_form(get(r, "status", "")) + ")");
        if (!is_absent(get(r, "slot_name"))) line("Replication slot", text_form(r["slot_name"]));
      }
      // Unlike get_lag_for_current_node(), this does not ask the primary: it counts only WAL
      // received here and not yet replayed. The line is left out when the difference is NULL.
      Value lag = conn.scalar("SELECT pg_wal_lsn_diff(pg_last_wal_receive_lsn(), pg_last_wal_replay_lsn())::bigint");
      if (!is_absent(lag)) line("Replay lag (bytes)", text_form(lag));
    } else {
      line("Role", "primary");
      // Lists connected receivers only. A standby that has dropped off is missing here and can be
      // noticed by its inactive slot below, if it has one.
      Value senders = conn.query(
          "SELECT application_name, client_addr::text AS addr, state,"
          " pg_wal_lsn_diff(pg_current_wal_lsn(), replay_lsn)::bigint AS lag FROM pg_stat_replication"
          " ORDER BY application_name");
      if (senders.empty()) line("Standbys", "none");
      for (const Value& s : senders) {
        line("Standby", text_form(get(s, "application_name", "")) + " (" + text_form(get(s, "addr", "")) + "), " +
                            text_form(get(s, "state", "")) + ", lag " + text_form(get(s, "lag", "")) + " bytes");
      }
    }
    Value slots = conn.query("SELECT slot_name, active FROM pg_replication_slots ORDER BY slot_name");
    for (const Value& s : slots) {
      line("Slot", text_form(s["slot_name"]) + (truthy(s["active"]) ? " (active)" : " (inactive)"));
    }
  } catch (const DBAPIError& e) {
    line("Server", std::string("not reachable: ") + e.what());
  }
  // Removes the final newline; the title line guarantees that there is one.
  out.pop_back();
  return out;
}

// The password is the first line of the file: "abc\r\nnote" gives "abc". A missing file or an
// empty first line raises.
std::string LocalPostgres::get_local_pg_install_password() {
  const std::string& path = ctx_.settings.install_password_file;
  std::optional<std::string> text = read_file_if_exists(path);
  if (!text) throw PlatformError("the local database's installation password is not kept at " + path);
  struct stat st {};
  // Any permission bit for group or others triggers the warning: 0640 & 077 leaves 040, while 0600
  // leaves 0. The password is still used.
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    ctx_.log().warn("The file " + path + " holding a password is readable by other accounts");
  }
  // Without a newline, find() gives npos and substr() takes the whole text.
  std::string pwd = text->substr(0, text->find('\n'));
  if (!pwd.empty() && pwd.back() == '\r') pwd.pop_back();
  if (pwd.empty()) throw PlatformError("the file " + path + " holds no password");
  ctx_.secret(pwd);
  return pwd;
}

// Writes a script that creates the table if needed, empties it and inserts the saved rows, all in
// one transaction, so an error half way leaves the old rows in place. updated_at is not saved;
// restored rows get the time of the restore.
void LocalPostgres::save_re_join_cluster_tables_to_sql_file() {
  PgConnection conn = connect_local(ctx_);
  // Lets the query below work on a database that had no node table; the script then holds no rows.
  ensure_node_table(conn);
  // The metadata is read as text and cast back to jsonb in the script, so it can be quoted like
  // the other columns.
  Value rows =
      conn.query(std::string("SELECT node_id, node_name, status, role, comment, node_metadata::text AS meta FROM ") +
                 NODE_TABLE + " ORDER BY node_id");
  // An absent value must become the bare word NULL; in quotes it would be restored as text.
  auto literal = [&](const Value& v) { return is_absent(v) ? std::string("NULL") : conn.quote_literal(text_form(v)); };
  std::string sql = "-- The node table, saved for a later re-join of this node.\nBEGIN;\n";
  sql += std::string("CREATE TABLE IF NOT EXISTS ") + NODE_TABLE +
         " (node_id text PRIMARY KEY, node_name text, status text, role text, comment text,"
         " node_metadata jsonb NOT NULL DEFAULT '{}'::jsonb, updated_at timestamptz NOT NULL DEFAULT now());\n";
  sql += std::string("DELETE FROM ") + NODE_TABLE + ";\n";
  for (const Value& r : rows) {
    sql += std::string("INSERT INTO ") + NODE_TABLE +
           " (node_id, node_name, status, role, comment, node_metadata) VALUES (" + literal(r["node_id"]) + ", " +
           literal(r["node_name"]) + ", " + literal(r["status"]) + ", " + literal(r["role"]) + ", " +
           literal(r["comment"]) + ", " + literal(r["meta"]) + "::jsonb);\n";
  }
  sql += "COMMIT;\n";
  std::string dir = parent_dir(ctx_.settings.rejoin_sql_file);
  std::error_code ec;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(dir, ec);
  if (ec) throw PlatformError("cannot create " + dir + ": " + ec.message());
  // Mode 0600 keeps the saved table readable by the file's owner only.
  write_file_atomic(ctx_.settings.rejoin_sql_file, sql, 0600);
  ctx_.log().info("Saved " + std::to_string(rows.size()) + " node-table row(s) to " + ctx_.settings.rejoin_sql_file);
}

}  // namespace ha::platform::local
