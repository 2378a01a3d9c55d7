// The process's database engine and engines for a given database.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "utilities/ha/platform/value.h"

namespace ha::platform {

// An engine connected to one database.
class QueryEngine {
 public:
  virtual ~QueryEngine() = default;
  // Rows of the result: a list of mappings from column name to value.
  virtual Value execute(const std::string& query) = 0;
};

// VQEngine: re-points the process-wide engine that node-table calls without a
// PGConfig use, and makes engines for a given database.
class Engine {
 public:
  virtual ~Engine() = default;
  // With a PGConfig the engine points at that database; without one at the
  // database of the node's current configuration.
  virtual void refresh_engine(const std::optional<Value>& pg_config = {}) = 0;
  // `db_config` holds "pg_host", "pg_password" and "pg_database".
  virtual std::unique_ptr<QueryEngine> get_engine_for_config(const Value& db_config) = 0;
};

}  // namespace ha::platform
