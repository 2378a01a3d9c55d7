// The operations done with PostgreSQL's own tools, as the PostgreSQL account.
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/pg_postgres.h"

namespace ha::platform::local {

namespace {
// Throws a PlatformError that begins with the operation's name. Because it is marked [[noreturn]],
// the methods below that declare a result can end in this call without a return statement.
[[noreturn]] void needs_tools(const char* op) {
  throw PlatformError(std::string(op) + ": PostgreSQL's tools are not wired on this node yet");
}
}  // namespace

void LocalPostgres::stop_postgresql() { needs_tools("stop_postgresql"); }
void LocalPostgres::start_postgresql() { needs_tools("start_postgresql"); }
std::pair<bool, Value> LocalPostgres::can_use_pg_rewind(const Value&) { needs_tools("can_use_pg_rewind"); }
void LocalPostgres::validate_free_space(const Value&, bool, const Value&) { needs_tools("validate_free_space"); }
// The parameters are unnamed because none is read: the call ends in the error whatever the caller
// passes, and no ReplicaSetup is produced.
ReplicaSetup LocalPostgres::configure_secondary_postgres(const Value&, const std::string&, bool, bool, bool, bool,
                                                         bool) {
  needs_tools("configure_secondary_postgres");
}
void LocalPostgres::take_postgresql_configuration_backup(const std::string&, bool, bool) {
  needs_tools("take_postgresql_configuration_backup");
}
void LocalPostgres::restore_postgresql_configuration(const Value&, const Value&, bool) {
  needs_tools("restore_postgresql_configuration");
}
// The data directory is not touched before the error is thrown.
void LocalPostgres::cleanup_data_dir() { needs_tools("cleanup_data_dir"); }

}  // namespace ha::platform::local
