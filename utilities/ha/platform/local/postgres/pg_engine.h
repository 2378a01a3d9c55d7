// VQEngine: the process's database engine over libpq.
//
// The engine is a target, not a held connection: each node-table call
// connects to the database the engine points at, runs, and closes. The target
// stays as the last refresh_engine left it for the rest of the process; until
// the first refresh it is the database of the node's current configuration.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "utilities/ha/platform/engine.h"
#include "utilities/ha/platform/local/postgres/pg_connection.h"
#include "utilities/ha/platform/local/postgres/pg_settings.h"

namespace ha::platform::local {

class VQEngine : public Engine {
 public:
  explicit VQEngine(PgContext& context) : ctx_(context) {}

  void refresh_engine(const std::optional<Value>& pg_config = {}) override;
  // `db_config` holds "pg_host", "pg_password" and "pg_database"; "localhost"
  // is this node's own server, any other host is reached on the default port.
  std::unique_ptr<QueryEngine> get_engine_for_config(const Value& db_config) override;

  // Where the process's engine points now.
  ConnParams target();
  // A new connection to that database.
  PgConnection connect() { return PgConnection(target()); }

 private:
  PgContext& ctx_;
  std::mutex mutex_;
  std::optional<ConnParams> target_;
};

// An engine bound to one database; each execute connects, runs one statement and closes.
class PgQueryEngine : public QueryEngine {
 public:
  explicit PgQueryEngine(ConnParams params) : params_(std::move(params)) {}
  Value execute(const std::string& query) override;
  const ConnParams& params() const { return params_; }

 private:
  ConnParams params_;
};

}  // namespace ha::platform::local
