// The write fence of this node's database: a primary that another node
// replaced must stop taking the application's writes, yet keep answering, so
// that a join can still rewind or replace it.
//
// The fence is the server's default_transaction_read_only, set in
// postgresql.auto.conf and reloaded: every session that does not ask for
// writes itself gets read-only transactions. The platform's own sessions ask
// for writes (see PgConnection), so the handler's operations on a fenced node
// (marking it, a join, a leave, a takeover) still work. A base backup or a
// rewind copies the primary's configuration files, so a node that re-joined
// is no longer fenced; a promotion lifts the fence explicitly.
#pragma once

#include "utilities/ha/platform/local/postgres/pg_connection.h"

namespace ha::platform::local {

// Whether the server's configuration files fence it.
bool write_fence_set(PgConnection& conn);

// Sets the fence, and ends the other client sessions, so that a transaction
// open before the fence cannot commit after it.
void set_write_fence(PgConnection& conn);

// Lifts the fence; true when there was one.
bool lift_write_fence(PgConnection& conn);

}  // namespace ha::platform::local
