/*
 * Decides which database queries go to and opens a session only when one is needed. refresh_engine
 * sets the shared target, and target() hands out a copy, setting it first if there is none.
 * get_engine_for_config leaves that target alone and returns an engine with its own parameters.
 */
#include "utilities/ha/platform/local/postgres/pg_engine.h"

#include "utilities/ha/platform/errors.h"

namespace ha::platform::local {

void VQEngine::refresh_engine(const std::optional<Value>& pg_config) {
  Value config = pg_config && !is_absent(*pg_config) ? *pg_config : ctx_.current_pg_config();
  if (!config.is_object()) throw DBAPIError("cannot point the database engine: no PostgreSQL configuration");
  ConnParams params = params_for_pg_config(config, ctx_, ctx_.settings.connect_timeout);
  // Taken after the configuration is resolved; if that throws, the previous target stays.
  std::lock_guard lock(mutex_);
  target_ = std::move(params);
  ctx_.log().debug("Database engine now points at " + target_->where());
}

ConnParams VQEngine::target() {
  {
    std::lock_guard lock(mutex_);
    if (target_) return *target_;
  }
  // Called with the lock released, since refresh_engine takes the same mutex, which is not
  // recursive.
  refresh_engine();
  std::lock_guard lock(mutex_);
  return *target_;
}

std::unique_ptr<QueryEngine> VQEngine::get_engine_for_config(const Value& db_config) {
  if (!db_config.is_object()) throw DBAPIError("no database description was given");
  ConnParams p;
  Value host = get(db_config, "pg_host");
  std::string host_text = is_absent(host) ? "" : text_form(host);
  if (host_text.empty() || host_text == "localhost") {
    p.host = ctx_.settings.local_host;
    p.port = std::to_string(ctx_.settings.local_port);
  } else {
    p.host = host_text;
    p.port = std::to_string(ctx_.settings.default_port);
  }
  Value pwd = get(db_config, "pg_password");
  p.password = is_absent(pwd) ? "" : text_form(pwd);
  ctx_.secret(p.password);
  Value db = get(db_config, "pg_database");
  p.dbname = is_absent(db) ? ctx_.settings.database : text_form(db);
  p.user = ctx_.settings.db_user;
  p.connect_timeout = ctx_.settings.connect_timeout;
  return std::make_unique<PgQueryEngine>(std::move(p));
}

Value PgQueryEngine::execute(const std::string& query) {
  // The session closes on return or throw; the rows have been copied out by then.
  PgConnection conn(params_);
  return conn.query(query);
}

}  // namespace ha::platform::local
