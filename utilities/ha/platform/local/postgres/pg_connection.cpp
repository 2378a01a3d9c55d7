/*
 * Opens libpq sessions and turns their text results into typed values. Connection parameters are
 * built from a node's configuration and the settings, passed to the PgConnection constructor, and
 * kept there for error messages. Statements go through exec, on which query and scalar rest, and
 * failures leave as DBAPIError with the password masked by scrub. Servers that let a connect
 * timeout pass can be remembered in one process-wide set, guarded by its mutex, which the
 * constructor consults before it connects.
 */
#include "utilities/ha/platform/local/postgres/pg_connection.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/errors.h"

namespace ha::platform::local {

namespace {

// Type oids of the built-in types whose values are not read as text.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kJson = 114, kFloat4 = 700, kFloat8 = 701,
              kJsonb = 3802;

// libpq messages end in a newline, which is cut so that the text can sit inside a longer message.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Results arrive as text, so the type oid decides how to read them: "42" becomes a number for an
// int4 column and stays a string for a text column. Types not listed, numeric among them, stay
// strings and so keep their exact digits.
Value column_value(const char* text, Oid type) {
  switch (type) {
    case kBool:
      return text[0] == 't';
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
    case kFloat4:
    case kFloat8:
      return std::strtod(text, nullptr);
    case kJson:
    case kJsonb:
      return Value::parse(text);
    default:
      return std::string(text);
  }
}

// The text a parameter is bound with; absent binds NULL.
std::optional<std::string> parameter_text(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return std::nullopt;
    case Value::value_t::string:
      return v.get<std::string>();
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::object:
    case Value::value_t::array:
      // Bound as JSON text, which the server can read as json or jsonb. A plain string is bound
      // bare, without JSON quotes.
      return v.dump();
    default:
      return text_form(v);
  }
}

// host:port of the servers that let a connect timeout expire in this operation.
struct UnansweredServers {
  std::mutex mutex;
  bool on = false;
  std::set<std::string> servers;
};

UnansweredServers& unanswered() {
  static UnansweredServers u;
  return u;
}

// The database name is not part of the key: a server that timed out for one database is skipped
// for its others too.
std::string server_key(const ConnParams& p) { return p.host + ":" + p.port; }

}  // namespace

void remember_unanswered_servers(bool on) {
  std::lock_guard<std::mutex> lock(unanswered().mutex);
  unanswered().on = on;
  // Cleared when switching on as well as off, so a new operation starts with nothing remembered.
  unanswered().servers.clear();
}

std::string ConnParams::where() const { return host + ":" + port + "/" + dbname; }

ConnParams params_for_pg_config(const Value& pg_config, const PgSettings& settings, int connect_timeout) {
  if (!pg_config.is_object()) throw DBAPIError("no database configuration was given");
  ConnParams p;
  Value host = get(pg_config, PG_HOST);
  Value port = get(pg_config, PG_PORT);
  std::string host_text = is_absent(host) ? "" : text_form(host);
  // The default port depends on the host: without PG_PORT, an empty host gets local_port and a
  // remote one default_port. A port that is given wins in both cases, and an empty one counts as
  // not given.
  if (host_text.empty() || host_text == "localhost") {
    p.host = settings.local_host;
    p.port = is_absent(port) || text_form(port).empty() ? std::to_string(settings.local_port) : text_form(port);
  } else {
    p.host = host_text;
    p.port = is_absent(port) || text_form(port).empty() ? std::to_string(settings.default_port) : text_form(port);
  }
  Value pwd = get(pg_config, PG_PWD);
  p.password = is_absent(pwd) ? "" : text_form(pwd);
  p.user = settings.db_user;
  p.dbname = settings.database;
  p.connect_timeout = connect_timeout;
  return p;
}

// Only the password is taken from pg_config; its host and port are ignored. A pg_config that is
// not an object leaves the password empty, where params_for_pg_config throws.
ConnParams local_params(const Value& pg_config, const PgSettings& settings) {
  ConnParams p;
  p.host = settings.local_host;
  p.port = std::to_string(settings.local_port);
  p.user = settings.db_user;
  p.dbname = settings.database;
  p.connect_timeout = settings.connect_timeout;
  if (pg_config.is_object()) {
    Value pwd = get(pg_config, PG_PWD);
    p.password = is_absent(pwd) ? "" : text_form(pwd);
  }
  return p;
}

ConnParams params_for_pg_config(const Value& pg_config, const PgContext& ctx, int connect_timeout) {
  ConnParams p = params_for_pg_config(pg_config, ctx.settings, connect_timeout);
  // Done before the parameters are returned, so the password is registered before the caller can
  // use it in anything that logs.
  ctx.secret(p.password);
  return p;
}

ConnParams local_params(const Value& pg_config, const PgContext& ctx) {
  ConnParams p = local_params(pg_config, ctx.settings);
  ctx.secret(p.password);
  return p;
}

std::string scrub(std::string text, const std::string& secret) {
  // An empty secret would match at each position and fill the text with masks.
  if (secret.empty()) return text;
  // The search resumes 8 characters on, the length of the mask, so the mask itself is not searched
  // again. With a secret of "*" the loop would otherwise never end.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8)) {
    text.replace(at, secret.size(), "********");
  }
  return text;
}

PgConnection::PgConnection(const ConnParams& params) : params_(params) {
  {
    // The lock ends with this block, before the connection attempt, which can last the whole
    // timeout and would hold up other threads.
    std::lock_guard<std::mutex> lock(unanswered().mutex);
    if (unanswered().on && unanswered().servers.count(server_key(params)))
      throw DBAPIError("could not connect to PostgreSQL at " + params.where() +
                       ": it did not answer earlier in this operation, so it is not waited for again");
  }
  // libpq takes a timeout of zero or less as no limit, so such values become 10 seconds.
  std::string timeout = std::to_string(params.connect_timeout > 0 ? params.connect_timeout : 10);
  // Keyword arrays, never a connection string built by concatenation
  // (expand_dbname is off, so no value is parsed as a connection string).
  // An empty value leaves its keyword unset. The platform's own sessions ask
  // for writes: a node whose writes are fenced (pg_fence.h) must still let the
  // handler mark it, join, leave or take over.
  const char* keys[] = {"host",     "port",    "user", "password", "dbname", "connect_timeout", "application_name",
                        "passfile", "options", nullptr};
  // Keys and values are matched by position and both end with a null pointer, so a new keyword
  // needs its value at the same place here. The pointers borrow from params and timeout, which
  // outlive the call.
  const char* values[] = {params.host.c_str(),
                          params.port.c_str(),
                          params.user.c_str(),
                          params.password.c_str(),
                          params.dbname.c_str(),
                          timeout.c_str(),
                          params.application_name.c_str(),
                          params.passfile.c_str(),
                          "-c default_transaction_read_only=off",
                          nullptr};
  conn_ = PQconnectdbParams(keys, values, 0);
  if (conn_ == nullptr) throw DBAPIError("could not connect to PostgreSQL at " + params.where() + ": out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the message. The handle must be released here, because
    // the destructor does not run when a constructor throws.
    std::string detail = PQerrorMessage(conn_);
    PQfinish(conn_);
    conn_ = nullptr;
    // Only a server that let the time run out is remembered; a refusal comes at once anyway.
    if (detail.find("timeout expired") != std::string::npos) {
      std::lock_guard<std::mutex> lock(unanswered().mutex);
      // The switch is read again, since it may have been turned off while this attempt was
      // waiting.
      if (unanswered().on) unanswered().servers.insert(server_key(params));
    }
    throw DBAPIError(
        scrub("could not connect to PostgreSQL at " + params.where() + ": " + trimmed(detail), params.password));
  }
}

bool server_answers(const ConnParams& params) {
  std::string timeout = std::to_string(params.connect_timeout > 0 ? params.connect_timeout : 10);
  const char* keys[] = {"host", "port", "user", "dbname", "connect_timeout", "application_name", nullptr};
  const char* values[] = {params.host.c_str(),
                          params.port.c_str(),
                          params.user.c_str(),
                          params.dbname.c_str(),
                          timeout.c_str(),
                          params.application_name.c_str(),
                          nullptr};
  return PQpingParams(keys, values, 0) == PQPING_OK;
}

PgConnection::~PgConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

// The source is left with a null handle, so its destructor closes nothing and the session has one
// owner.
PgConnection::PgConnection(PgConnection&& other) noexcept
    : params_(std::move(other.params_)), conn_(std::exchange(other.conn_, nullptr)) {}

void PgConnection::fail(const std::string& what, const std::string& detail) {
  throw DBAPIError(scrub(what + " on " + params_.where() + ": " + trimmed(detail), params_.password));
}

// Parameters become text, libpq sends them apart from the SQL, and each returned row becomes an
// object keyed by column name. Two columns with the same name leave one entry, the later one, so
// such queries need aliases.
ExecResult PgConnection::exec(const std::string& sql, const std::vector<Value>& params) {
  std::vector<std::optional<std::string>> texts;
  texts.reserve(params.size());
  for (const Value& v : params) texts.push_back(parameter_text(v));
  std::vector<const char*> pointers;
  pointers.reserve(texts.size());
  // These pointers refer into texts, which must be complete by now and stay unchanged until the
  // call returns. A null pointer binds NULL.
  for (const auto& t : texts) pointers.push_back(t ? t->c_str() : nullptr);

  // The null type list lets the server infer each parameter's type, and the final 0 asks for text
  // results, which column_value relies on. The call accepts a single command, so statements joined
  // by semicolons are refused.
  PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(pointers.size()), nullptr,
                               pointers.empty() ? nullptr : pointers.data(), nullptr, nullptr, 0);
  if (res == nullptr) fail("database error", PQerrorMessage(conn_));
  ExecStatusType status = PQresultStatus(res);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    // Copied first, because the message belongs to the result, which has to be cleared before fail
    // throws.
    std::string detail = PQresultErrorMessage(res);
    PQclear(res);
    fail("database error", detail);
  }
  ExecResult out;
  int nrows = PQntuples(res), ncols = PQnfields(res);
  for (int r = 0; r < nrows; ++r) {
    Value row = Value::object();
    for (int c = 0; c < ncols; ++c) {
      // NULL is tested separately because PQgetvalue returns an empty string for it, the same as
      // for an empty text.
      row[PQfname(res, c)] =
          PQgetisnull(res, r, c) ? Value(nullptr) : column_value(PQgetvalue(res, r, c), PQftype(res, c));
    }
    out.rows.push_back(std::move(row));
  }
  const char* affected = PQcmdTuples(res);
  // The count is an empty string for commands that have none, such as ALTER SYSTEM, and becomes 0.
  // For a SELECT it is the number of rows returned.
  out.affected = (affected != nullptr && affected[0] != '\0') ? std::strtol(affected, nullptr, 10) : 0;
  PQclear(res);
  return out;
}

Value PgConnection::scalar(const std::string& sql, const std::vector<Value>& params) {
  Value rows = query(sql, params);
  // No row and a NULL in the row both come back as null, so a caller cannot tell them apart.
  if (rows.empty() || rows[0].empty()) return nullptr;
  return rows[0].begin().value();
}

std::string PgConnection::quote_literal(const std::string& text) {
  // The text comes back with its surrounding quotes, in memory that libpq allocated and PQfreemem
  // must release. The connection is needed because escaping depends on its encoding.
  char* q = PQescapeLiteral(conn_, text.c_str(), text.size());
  if (q == nullptr) fail("could not quote a value", PQerrorMessage(conn_));
  std::string out(q);
  PQfreemem(q);
  return out;
}

std::string PgConnection::quote_identifier(const std::string& text) {
  // Names are wrapped in double quotes, so a literal and an identifier cannot be swapped: my"role
  // becomes "my""role".
  char* q = PQescapeIdentifier(conn_, text.c_str(), text.size());
  if (q == nullptr) fail("could not quote a name", PQerrorMessage(conn_));
  std::string out(q);
  PQfreemem(q);
  return out;
}

std::string PgConnection::encrypt_password(const std::string& password, const std::string& user) {
  // The algorithm is named because with a null one libpq would ask the server for its
  // password_encryption setting.
  char* verifier = PQencryptPasswordConn(conn_, password.c_str(), user.c_str(), "scram-sha-256");
  if (verifier == nullptr) fail("could not encrypt the password", PQerrorMessage(conn_));
  std::string out(verifier);
  PQfreemem(verifier);
  return out;
}

}  // namespace ha::platform::local
