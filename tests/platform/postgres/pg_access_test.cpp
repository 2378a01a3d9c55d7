// The allow-list in pg_hba.conf accepting and refusing real connections, and
// the other PostgreSQL operations that need nothing but SQL.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/platform/postgres/pg_node.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"

namespace ha::testing {
namespace {

using namespace ha::platform;
using namespace std::chrono_literals;

// Whether a TCP client (at 127.0.0.1) gets in, waiting briefly for the server to take a reload.
bool tcp_client_gets_in(PgCluster& c, bool expected) {
  for (int i = 0; i < 40; ++i) {
    bool ok = true;
    try {
      admin(c, "127.0.0.1");
    } catch (const DBAPIError&) {
      ok = false;
    }
    if (ok == expected) return ok;
    std::this_thread::sleep_for(50ms);
  }
  return !expected;
}

class PgAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { original = *local::read_file_if_exists(hba); }
  void TearDown() override {
    struct stat st {};
    stat(hba.c_str(), &st);
    local::write_file_atomic(hba, original, 0600, local::Owner{st.st_uid, st.st_gid});
    admin(a).exec("SELECT pg_reload_conf()");
  }
  std::string hba_text() { return *local::read_file_if_exists(hba); }

  // Its own connections use the socket: TCP clients get in only through the allow-list.
  PgCluster& a = shared_cluster("socket-only", false);
  PgNode node{a, "node-1"};
  std::string hba = a.data_dir() + "/pg_hba.conf";
  std::string original;
};

TEST_F(PgAccessTest, AllowThenBlockAHost) {
  ASSERT_FALSE(tcp_client_gets_in(a, false));
  node.pg->allow_external_connection_and_replication({" 127.0.0.1 ", ""}, a.pg_config());
  EXPECT_TRUE(tcp_client_gets_in(a, true));
  std::string text = hba_text();
  EXPECT_NE(text.find(original), std::string::npos);  // the lines outside the block stay as they were
  EXPECT_NE(text.find("host    replication  postgres  127.0.0.1/32"), std::string::npos) << text;

  // Allowing again changes nothing.
  node.pg->allow_external_connection_and_replication({"127.0.0.1"}, a.pg_config());
  EXPECT_EQ(hba_text(), text);

  // Blocking ends the host's open session and refuses new ones.
  local::PgConnection session = admin(a, "127.0.0.1");
  local::PgConnection own = admin(a);
  node.pg->block_node_connection("127.0.0.1");
  EXPECT_THROW(session.exec("SELECT 1"), DBAPIError);
  EXPECT_FALSE(tcp_client_gets_in(a, false));
  EXPECT_EQ(hba_text(), original);
  EXPECT_NO_THROW(own.exec("SELECT 1"));  // sessions over the socket are not the host's
}

TEST_F(PgAccessTest, EmptyItemsAllowNobody) {
  node.pg->allow_external_connection_and_replication({"", "  ", "\t"}, a.pg_config());
  EXPECT_EQ(hba_text(), original);
  EXPECT_FALSE(tcp_client_gets_in(a, false));
}

TEST_F(PgAccessTest, BadHostChangesNothing) {
  for (const std::vector<std::string>& hosts :
       {std::vector<std::string>{"127.0.0.1", "no-such-host.invalid"}, {"all"}, {"0.0.0.0/0"}, {"a;b"}}) {
    EXPECT_THROW(node.pg->allow_external_connection_and_replication(hosts, a.pg_config()), PlatformError);
    EXPECT_EQ(hba_text(), original);
  }
}

TEST_F(PgAccessTest, ExternalDatabaseIsNotManagedHere) {
  Value external = a.pg_config();
  external[PG_EXTERNAL] = true;
  node.pg->allow_external_connection_and_replication({"127.0.0.1"}, external);
  EXPECT_EQ(hba_text(), original);
}

TEST_F(PgAccessTest, BlockAllOtherNodesFromTheNodeTable) {
  admin(a).exec("DROP TABLE IF EXISTS ha_cluster_nodes");
  PgNode other{a, "node-2"};
  node.table->add_or_update_node("127.0.0.4", {.role = "primary", .status = "active", .comment = "me"});
  other.table->add_or_update_node("127.0.0.1", {.role = "secondary", .status = "active", .comment = "other"});
  node.pg->allow_external_connection_and_replication({"127.0.0.1", "127.0.0.3", "127.0.0.4"}, a.pg_config());
  EXPECT_TRUE(tcp_client_gets_in(a, true));
  node.pg->block_all_node_connections();
  EXPECT_FALSE(tcp_client_gets_in(a, false));
  // This node and hosts that are no node of the table keep their lines.
  EXPECT_NE(hba_text().find("127.0.0.3/32"), std::string::npos);
  EXPECT_NE(hba_text().find("127.0.0.4/32"), std::string::npos);
  EXPECT_EQ(hba_text().find("127.0.0.1/32"), std::string::npos);
}

TEST(PgBlock, TakesEffectWithoutASessionOfItsOwnOrRaises) {
  // The node's configuration names another password than its server's: no
  // session for the reload, nor for ending the blocked host's sessions.
  PgCluster c("block-no-session", true, false);
  PgNode node{c, "node-1"};
  node.pg_config()[PG_PWD] = "not-the-password";
  node.pg->allow_external_connection_and_replication({"127.0.0.1"}, c.pg_config());
  EXPECT_TRUE(node.console.logged("info", "with pg_ctl"));
  EXPECT_TRUE(tcp_client_gets_in(c, true));  // reloaded all the same

  local::PgConnection session = admin(c, "127.0.0.1");
  try {
    node.pg->block_node_connection("127.0.0.1");
    ADD_FAILURE() << "a block whose sessions stay open reported success";
  } catch (const PlatformError& e) {
    EXPECT_NE(std::string(e.what()).find("sessions of the blocked hosts could not be ended"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(tcp_client_gets_in(c, false));  // new sessions are refused already

  // A stopped server has no session to end and reads the rules when it starts.
  node.pg->allow_external_connection_and_replication({"127.0.0.1"}, c.pg_config());
  c.stop();
  EXPECT_NO_THROW(node.pg->block_node_connection("127.0.0.1"));
  EXPECT_EQ(local::read_file_if_exists(c.data_dir() + "/pg_hba.conf")->find("127.0.0.1/32"), std::string::npos);
  c.start();
  EXPECT_FALSE(tcp_client_gets_in(c, false));
}

TEST_F(PgAccessTest, ConnectionChecks) {
  Value dead = a.pg_config();
  dead[PG_PORT] = free_port();
  EXPECT_TRUE(node.pg->can_connect_to_postgresql(a.pg_config()));
  EXPECT_FALSE(node.pg->can_connect_to_postgresql(dead));
  EXPECT_FALSE(node.pg->can_connect_to_postgresql(nullptr));

  EXPECT_EQ(node.pg->check_postgres_connection(a.pg_config(), "current", true), std::make_pair(true, std::string()));
  auto [ok, message] = node.pg->check_postgres_connection(dead, "primary", false);
  EXPECT_FALSE(ok);
  EXPECT_NE(message.find("primary node"), std::string::npos) << message;
  EXPECT_EQ(message.find(a.password()), std::string::npos);
  // From localhost this node's own server is checked, wherever PG_HOST points (a replica's names its primary).
  Value elsewhere = a.pg_config();
  elsewhere[PG_HOST] = "127.0.0.3";
  EXPECT_TRUE(node.pg->check_postgres_connection(elsewhere, "current", true).first);
  EXPECT_FALSE(node.pg->check_postgres_connection(elsewhere, "current", false).first);
}

TEST_F(PgAccessTest, CredentialChecks) {
  Value wrong = a.pg_config();
  wrong[PG_PWD] = "not-the-password";
  node.pg->verify_postgresql_credentials(a.pg_config());
  EXPECT_TRUE(node.console.errors.empty());
  node.pg->verify_postgresql_credentials(wrong, true);
  EXPECT_TRUE(node.console.errors.empty());
  EXPECT_TRUE(node.console.logged("warning", "could not be verified"));
  try {
    node.pg->verify_postgresql_credentials(wrong);
    FAIL() << "bad credentials were accepted";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  ASSERT_EQ(node.console.errors.size(), 1u);
  EXPECT_EQ(node.console.errors[0].find("not-the-password"), std::string::npos);
}

TEST(PgPassword, RestoredWithoutTheClearTextReachingTheServer) {
  PgCluster& a = shared_cluster("a");
  admin(a).exec("DROP ROLE IF EXISTS appuser");
  admin(a).exec("CREATE ROLE appuser LOGIN SUPERUSER PASSWORD 'Old-pass-1'");
  PgNode node{a, "node-1"};
  node.ctx.settings.db_user = "appuser";
  Value in_use = a.pg_config();
  in_use[PG_PWD] = "Old-pass-1";
  const std::string wanted = "N3w'pass\\word";
  node.pg->restore_vantpgsql_password(in_use, wanted);

  auto login = [&](const std::string& pw) {
    try {
      local::PgConnection(local::ConnParams{"127.0.0.1", std::to_string(a.port()), "appuser", pw, "das", 5});
      return true;
    } catch (const DBAPIError&) {
      return false;
    }
  };
  EXPECT_TRUE(login(wanted));
  EXPECT_FALSE(login("Old-pass-1"));
  EXPECT_EQ(a.server_log().find("N3w"), std::string::npos);  // the server logs every statement here
  EXPECT_NE(a.server_log().find("ALTER ROLE"), std::string::npos);

  // Already the password in use: nothing to do, not even a connection.
  Value now = a.pg_config();
  now[PG_PWD] = wanted;
  now[PG_PORT] = free_port();
  EXPECT_NO_THROW(node.pg->restore_vantpgsql_password(now, wanted));
  EXPECT_THROW(node.pg->restore_vantpgsql_password(in_use, nullptr), PlatformError);
  admin(a).exec("DROP ROLE appuser");
}

TEST(PgPrimaryOperations, PromoteLagDetailsAndSavedTables) {
  PgCluster& a = shared_cluster("a");
  PgNode node{a, "node-1"};
  // A primary is no standby: nothing to promote; an external database is not this node's.
  node.pg->promote_as_master(a.pg_config());
  EXPECT_TRUE(node.console.logged("info", "is not a standby"));
  Value external = a.pg_config();
  external[PG_EXTERNAL] = true;
  external[PG_PORT] = free_port();
  EXPECT_NO_THROW(node.pg->promote_as_master(external));

  EXPECT_EQ(node.pg->get_lag_for_current_node(), 0);

  std::string details = node.pg->get_postgres_details_msg();
  EXPECT_NE(details.find("Role:"), std::string::npos) << details;
  EXPECT_NE(details.find("primary"), std::string::npos) << details;
  EXPECT_NE(details.find(a.data_dir()), std::string::npos) << details;
  EXPECT_EQ(details.find(a.password()), std::string::npos);

  admin(a).exec("DROP TABLE IF EXISTS ha_cluster_nodes");
  node.table->add_or_update_node("node1", {.role = "primary", .status = "active", .comment = "it's mine"});
  node.pg->save_re_join_cluster_tables_to_sql_file();
  std::string file = node.ctx.settings.rejoin_sql_file;
  std::string sql = *local::read_file_if_exists(file);
  EXPECT_NE(sql.find("INSERT INTO ha_cluster_nodes"), std::string::npos) << sql;
  EXPECT_NE(sql.find("'it''s mine'"), std::string::npos) << sql;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The saved file restores the rows.
  admin(a).exec("DELETE FROM ha_cluster_nodes");
  local::PgConnection conn = admin(a);
  std::istringstream lines(sql);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.rfind("--", 0) == 0) continue;
    conn.exec(line.substr(0, line.size() - 1));  // one statement per line
  }
  EXPECT_EQ(conn.scalar("SELECT comment FROM ha_cluster_nodes WHERE node_id = 'node-1'"), "it's mine");
}

}  // namespace
}  // namespace ha::testing
