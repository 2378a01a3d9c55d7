// One libpq connection: connect with a timeout, run statements with bound
// parameters, read rows as mappings. Every libpq failure becomes DBAPIError,
// whose text never carries the password.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "utilities/ha/platform/local/postgres/pg_settings.h"
#include "utilities/ha/platform/value.h"

struct pg_conn;

namespace ha::platform::local {

struct ConnParams {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
  int connect_timeout = 10;
  std::string application_name = "zelvo-ha";
  // A password file to read the password from, when `password` is empty.
  std::string passfile = "";

  // "host:port/dbname", for messages.
  std::string where() const;
};

// Where a PGConfig points: PG_HOST "localhost" (or empty) is this node's own
// server as the settings name it; PG_PORT when given, else the default port.
ConnParams params_for_pg_config(const Value& pg_config, const PgSettings& settings, int connect_timeout);
// This node's own server, with the password of `pg_config` (PG_PWD).
ConnParams local_params(const Value& pg_config, const PgSettings& settings);

// The same, with the password made known to the log's mask.
ConnParams params_for_pg_config(const Value& pg_config, const PgContext& ctx, int connect_timeout);
ConnParams local_params(const Value& pg_config, const PgContext& ctx);

struct ExecResult {
  Value rows = Value::array();  // list of mappings, column name -> value
  long affected = 0;            // rows changed by an INSERT, UPDATE or DELETE
};

class PgConnection {
 public:
  // Throws DBAPIError when the server cannot be reached or refuses.
  explicit PgConnection(const ConnParams& params);
  ~PgConnection();
  PgConnection(PgConnection&&) noexcept;
  PgConnection& operator=(PgConnection&&) = delete;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // One statement; `params` are bound as $1, $2, ... (absent is NULL).
  ExecResult exec(const std::string& sql, const std::vector<Value>& params = {});
  // The rows only.
  Value query(const std::string& sql, const std::vector<Value>& params = {}) { return exec(sql, params).rows; }
  // The first column of the first row, or absent.
  Value scalar(const std::string& sql, const std::vector<Value>& params = {});

  // Quoting for the few statements that take no parameters (ALTER ROLE).
  std::string quote_literal(const std::string& text);
  std::string quote_identifier(const std::string& text);
  // A SCRAM verifier for `password`, computed here so the server never sees the clear text.
  std::string encrypt_password(const std::string& password, const std::string& user);

  const ConnParams& params() const { return params_; }
  pg_conn* raw() { return conn_; }

 private:
  [[noreturn]] void fail(const std::string& what, const std::string& detail);

  ConnParams params_;
  pg_conn* conn_ = nullptr;
};

// Whether a server at `params` answers at all, whatever it then makes of the
// login (PostgreSQL's own ping; no password is sent). A server that is starting
// or stopping does not count as answering.
bool server_answers(const ConnParams& params);
// Within one operation (one vqadm process) a server that did not answer in
// its connect timeout is not waited for again: later connections to the same
// host and port fail at once. Off until turned on; the HA service, which
// outlives operations, leaves it off and waits for each connection anew.
void remember_unanswered_servers(bool on);

// Removes every occurrence of `secret` from `text` (libpq echoes connection strings in a few messages).
std::string scrub(std::string text, const std::string& secret);

}  // namespace ha::platform::local
