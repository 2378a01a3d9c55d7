/*
 * Switches the server's default between read-only and writable transactions through SQL, one
 * statement per call, because ALTER SYSTEM cannot run inside a transaction block.
 */
#include "utilities/ha/platform/local/postgres/pg_fence.h"

namespace ha::platform::local {

bool write_fence_set(PgConnection& conn) {
  // pg_file_settings reads the files as they are now, not the session's value
  // (which the platform's own sessions override).
  const Value setting = conn.scalar(
      "SELECT setting FROM pg_file_settings WHERE name = 'default_transaction_read_only' AND error IS NULL"
      " ORDER BY seqno DESC LIMIT 1");
  // No matching row gives null, which counts as not fenced.
  return setting.is_string() && (setting == "on" || setting == "true" || setting == "1" || setting == "yes");
}

void set_write_fence(PgConnection& conn) {
  conn.exec("ALTER SYSTEM SET default_transaction_read_only = on");
  // Requested before the sessions are ended; in the other order, a client could reconnect while
  // writes were still the default.
  conn.exec("SELECT pg_reload_conf()");
  conn.exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE backend_type = 'client backend'"
      " AND pid <> pg_backend_pid() AND application_name <> $1",
      {conn.params().application_name});
}

bool lift_write_fence(PgConnection& conn) {
  if (!write_fence_set(conn)) return false;
  conn.exec("ALTER SYSTEM RESET default_transaction_read_only");
  conn.exec("SELECT pg_reload_conf()");
  return true;
}

}  // namespace ha::platform::local
