// The appliance database as the cluster command queue uses it: one libpq
// connection, statements with bound parameters only, rows as mappings of texts.
//
// Every failure is a DBAPIError whose text names the server, never the password.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/platform/local/settings.h"
#include "utilities/ha/platform/value.h"

struct pg_conn;

namespace ha::platform::local {

struct DbParams {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string dbname;
  int connect_timeout = 10;

  std::string where() const { return host + ":" + port + "/" + dbname; }
};

// The database a PGConfig names (PG_HOST, PG_PORT, PG_PWD; DB_NAME and DB_USER
// of the settings). PlatformError when it names no host.
DbParams db_params_for(const Settings& settings, const Value& pg_config);

using DbParam = std::optional<std::string>;  // absent is NULL

class ClusterDb {
 public:
  explicit ClusterDb(const DbParams& params);
  ~ClusterDb();
  ClusterDb(const ClusterDb&) = delete;
  ClusterDb& operator=(const ClusterDb&) = delete;

  struct Result {
    Value rows = Value::array();  // mappings of column name to text (or null)
    long affected = 0;
  };
  // One statement; the parameters are bound as $1, $2, ...
  Result exec(const std::string& sql, const std::vector<DbParam>& params = {});

 private:
  [[noreturn]] void fail(const std::string& what, const std::string& detail);
  DbParams params_;
  pg_conn* conn_ = nullptr;
};

}  // namespace ha::platform::local
