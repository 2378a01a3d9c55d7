// The write fence of a replaced primary: the application's sessions get
// read-only transactions, the platform's own sessions still write, and a
// promotion (the node's own takeover or leave) lifts it.
#include "utilities/ha/platform/local/postgres/pg_fence.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "tests/platform/postgres/pg_node.h"

namespace ha::testing {
namespace {

using namespace ha::platform;

// A session as the application opens one: no options of ours. The error
// text of the statement, or "" when it ran.
std::string as_application(const local::ConnParams& p, const char* sql) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {p.host.c_str(),     p.port.c_str(),   p.user.c_str(),
                          p.password.c_str(), p.dbname.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  std::string error = PQstatus(conn) == CONNECTION_OK ? "" : PQerrorMessage(conn);
  if (error.empty()) {
    PGresult* r = PQexec(conn, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(conn);
  return error;
}

TEST(PgFence, TheApplicationCannotWriteThePlatformCanAndAPromotionLiftsIt) {
  PgCluster& a = shared_cluster("a");
  local::PgConnection conn = admin(a);
  const local::ConnParams params = conn.params();
  conn.exec("CREATE TABLE IF NOT EXISTS fence_rows (v int)");
  struct Reset {
    local::PgConnection& c;
    ~Reset() {
      local::lift_write_fence(c);
      c.exec("DROP TABLE IF EXISTS fence_rows");
    }
  } reset{conn};

  EXPECT_FALSE(local::write_fence_set(conn));
  EXPECT_EQ(as_application(params, "INSERT INTO fence_rows VALUES (1)"), "");

  local::set_write_fence(conn);
  EXPECT_TRUE(local::write_fence_set(conn));
  EXPECT_NE(as_application(params, "INSERT INTO fence_rows VALUES (2)").find("read-only transaction"),
            std::string::npos);
  // Reading goes on: a join still finds the database answering.
  EXPECT_EQ(as_application(params, "SELECT count(*) FROM fence_rows"), "");
  // The platform's own session (the handler marking the node, a join, a leave).
  local::PgConnection platform_session = admin(a);
  platform_session.exec("INSERT INTO fence_rows VALUES (3)");

  // The node's own takeover or leave promotes it: a primary is writable again.
  PgNode node{a, "node-1"};
  node.pg->promote_as_master(a.pg_config());
  EXPECT_FALSE(local::write_fence_set(conn));
  EXPECT_EQ(as_application(params, "INSERT INTO fence_rows VALUES (4)"), "");
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM fence_rows"), 3);
  EXPECT_TRUE(node.console.logged("warning", "Lifted the write fence"));
}

}  // namespace
}  // namespace ha::testing
