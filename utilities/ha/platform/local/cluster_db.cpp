/*
 * Connects to the cluster's PostgreSQL database through libpq and runs single statements on it.
 * db_params_for builds the connection parameters from the configuration and the settings, the
 * constructor opens the connection, and exec returns rows as objects keyed by column name.
 * Connection and statement errors go through fail, which masks the password before raising
 * DBAPIError.
 */
#include "utilities/ha/platform/local/cluster_db.h"

#include <libpq-fe.h>

#include <memory>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/errors.h"

namespace ha::platform::local {

namespace {

// libpq ends its error messages with a newline, which would break up the composed message.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string scrub(std::string text, const std::string& secret) {
  // An empty text matches at every position, so without this return the loop would insert masks
  // forever.
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "********");
  return text;
}

}  // namespace

// The host must be named, while the port falls back to DEFAULT_PORT_PG and a missing password
// stays unset. The user and database name come from the settings, not from the configuration.
DbParams db_params_for(const Settings& settings, const Value& pg_config) {
  if (!pg_config.is_object()) throw PlatformError("the configuration has no database section to reach the queue");
  const Value host = get(pg_config, PG_HOST);
  if (!host.is_string() || host.get_ref<const std::string&>().empty())
    throw PlatformError("the configuration's database section names no host");
  DbParams p;
  p.host = host.get<std::string>();
  const Value port = get(pg_config, PG_PORT);
  p.port = is_absent(port) ? text_form(settings.consts.DEFAULT_PORT_PG) : text_form(port);
  const Value password = get(pg_config, PG_PWD);
  // YAML may read an all-digit password as a number, so other types are turned into text too.
  if (!is_absent(password)) p.password = password.is_string() ? password.get<std::string>() : text_form(password);
  p.user = settings.DB_USER;
  p.dbname = settings.DB_NAME;
  return p;
}

ClusterDb::ClusterDb(const DbParams& params) : params_(params) {
  const std::string timeout = std::to_string(params.connect_timeout);
  // Keys and values are matched by position and both end with a null pointer; a new parameter
  // needs an entry in each at the same place.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", "application_name", nullptr};
  const char* values[] = {params.host.c_str(),   params.port.c_str(), params.user.c_str(), params.password.c_str(),
                          params.dbname.c_str(), timeout.c_str(),     "zelvo-ha-commands", nullptr};
  // The final 0 keeps libpq from expanding a database name that looks like a connection string.
  conn_ = PQconnectdbParams(keys, values, 0);
  if (conn_ == nullptr) throw DBAPIError("cannot connect to the database " + params.where() + ": out of memory");
  if (PQstatus(conn_) != CONNECTION_OK) fail("cannot connect to the database", PQerrorMessage(conn_));
  // Notices ("already exists, skipping") are no news to the caller, nor to an operator's terminal.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

ClusterDb::~ClusterDb() {
  if (conn_ != nullptr) PQfinish(conn_);
}

void ClusterDb::fail(const std::string& what, const std::string& detail) {
  throw DBAPIError(what + " " + params_.where() + ": " + scrub(trimmed(detail), params_.password));
}

ClusterDb::Result ClusterDb::exec(const std::string& sql, const std::vector<DbParam>& params) {
  std::vector<const char*> values;
  // An empty DbParam becomes a null pointer, which libpq sends as SQL NULL. The pointers refer
  // into `params`, which outlives the call.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // The unique_ptr frees the result on each way out, including when fail throws.
  std::unique_ptr<PGresult, decltype(&PQclear)> res(
      PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0),
      &PQclear);
  if (!res) fail("lost the connection to the database", PQerrorMessage(conn_));
  const ExecStatusType status = PQresultStatus(res.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    fail("a statement failed on the database", PQresultErrorMessage(res.get()));
  Result out;
  const int rows = PQntuples(res.get()), cols = PQnfields(res.get());
  for (int r = 0; r < rows; ++r) {
    Value row = Value::object();
    for (int c = 0; c < cols; ++c)
      row[PQfname(res.get(), c)] = PQgetisnull(res.get(), r, c) ? Value() : Value(PQgetvalue(res.get(), r, c));
    out.rows.push_back(std::move(row));
  }
  const char* affected = PQcmdTuples(res.get());
  // PQcmdTuples gives "3" for an UPDATE of three rows and an empty text for statements such as
  // CREATE TABLE, which counts as 0.
  out.affected = (affected && *affected) ? std::stol(affected) : 0;
  return out;
}

}  // namespace ha::platform::local
