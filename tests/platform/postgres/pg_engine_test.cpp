// The process's engine between two databases, engines for a given database,
// errors without passwords, and the writers to another node's database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/platform/postgres/pg_node.h"
#include "utilities/ha/platform/errors.h"

namespace ha::testing {
namespace {

using namespace ha::platform;
using ha::platform::local::NODE_TABLE;

// Runs a PgNode's engine and node-table writers against two shared clusters, a and b. A test acts
// through node.engine or node.table and then mostly reads the tables over a separate admin
// connection, so it checks what was stored and not what the node believes. Both clusters outlive a
// single test, which is why SetUp clears the node table first. Databases that cannot be reached
// are played by a port nobody listens on (refused at once) and by SilentServer (accepts, then
// stays silent until the client's timeout).
class PgEngineTest : public ::testing::Test {
 protected:
  // Rows left by an earlier test would break the exact comparisons below. IF EXISTS is needed
  // because the table appears only once a node has written to that cluster.
  void SetUp() override {
    for (PgCluster* c : {&a, &b}) admin(*c).exec(std::string("DROP TABLE IF EXISTS ") + NODE_TABLE);
  }
  // Ordering by node_id makes the array comparable as a whole. Reading through admin keeps the
  // result independent of where the node's engine points.
  Value names(PgCluster& c) {
    Value out = Value::array();
    for (const Value& r : admin(c).query(std::string("SELECT node_name FROM ") + NODE_TABLE + " ORDER BY node_id")) {
      out.push_back(r["node_name"]);
    }
    return out;
  }
  NodeRow row(const char* comment) { return {.role = "secondary", .status = "active", .comment = comment}; }

  // References, because the fixture is rebuilt for each test while the clusters behind it keep
  // running.
  PgCluster& a = shared_cluster("a");
  PgCluster& b = shared_cluster("b");
};

// The node keeps the id node-2 throughout, so each cluster holds at most one row of it, and the
// name that changed shows which database the engine was using.
TEST_F(PgEngineTest, RefreshRepointsNodeTableCalls) {
  PgNode node{a, "node-2"};
  // Before any refresh the engine follows the current configuration.
  node.table->add_or_update_node("on-a", row("first"));
  // The argument wins over the configuration, which still names a at this point: "on-b" must land
  // in b.
  node.engine->refresh_engine(b.pg_config());
  node.table->add_or_update_node("on-b", row("second"));
  EXPECT_EQ(names(a), Value::array({"on-a"}));
  EXPECT_EQ(names(b), Value::array({"on-b"}));

  // Without an argument: the database of the configuration as it is now.
  node.config[POSTGRES_SECTION] = a.pg_config();
  node.engine->refresh_engine();
  node.table->update_node_name("on-a-renamed");
  EXPECT_EQ(names(a), Value::array({"on-a-renamed"}));
  EXPECT_EQ(names(b), Value::array({"on-b"}));
  // Reading the configuration again does not move it: only a refresh does.
  node.config[POSTGRES_SECTION] = b.pg_config();
  // The configuration now names b, but the engine was last refreshed to a, so the rename has to
  // show up in a.
  node.table->update_node_name("still-a");
  EXPECT_EQ(names(a), Value::array({"still-a"}));
}

TEST_F(PgEngineTest, EngineForConfigReturnsRowsByName) {
  PgNode node{a, "node-1"};
  // The statement begins and ends with whitespace and line breaks, so execute has to take it
  // untrimmed.
  const std::string query =
      "\n                select name,setting,unit from pg_settings where name in "
      "('max_connections','max_worker_processes');\n                ";
  for (const char* host : {"localhost", "127.0.0.1"}) {
    // No port is passed, although the cluster listens on whichever one was free, so the engine has
    // to supply it itself.
    auto engine =
        node.engine->get_engine_for_config({{"pg_host", host}, {"pg_password", a.password()}, {"pg_database", "das"}});
    Value rows = engine->execute(query);
    ASSERT_EQ(rows.size(), 2u) << host;
    for (const Value& r : rows) {
      EXPECT_TRUE(r["name"] == "max_connections" || r["name"] == "max_worker_processes");
      // pg_settings.setting is a text column, so even numeric settings arrive as strings. The unit
      // is NULL for plain counts such as these two.
      EXPECT_TRUE(r["setting"].is_string());
      EXPECT_TRUE(r["unit"].is_null());
    }
  }
  auto typed = node.engine->get_engine_for_config({{"pg_host", "localhost"}, {"pg_password", a.password()}});
  Value r = typed->execute("SELECT 1::int AS i, true AS t, 1.5::float8 AS f, '{\"k\":[1]}'::jsonb AS j, NULL AS n")[0];
  // Each column type keeps its own kind: int as a number, bool as a boolean, jsonb as a parsed
  // nested value and not its text, NULL as null. 1.5 is exact in binary, so comparing for equality
  // is sound.
  EXPECT_EQ(r, (Value{{"i", 1}, {"t", true}, {"f", 1.5}, {"j", {{"k", {1}}}}, {"n", nullptr}}));
}

TEST_F(PgEngineTest, ErrorsAreDbapiErrorsWithoutThePassword) {
  PgNode node{a, "node-1"};
  const std::string wrong = "Wr0ng-Pa55word";
  // Created outside the try block, so making an engine must not connect yet: a login error thrown
  // here would fail the test. The connection is first needed by execute.
  auto bad = node.engine->get_engine_for_config({{"pg_host", "localhost"}, {"pg_password", wrong}});
  try {
    bad->execute("SELECT 1");
    FAIL() << "connected with a wrong password";
  } catch (const DBAPIError& e) {
    std::string text = e.what();
    // The server's own reason has to survive in the message; only the password may be missing from
    // it.
    EXPECT_NE(text.find("password authentication failed"), std::string::npos) << text;
    EXPECT_EQ(text.find(wrong), std::string::npos) << text;
  }
  auto good = node.engine->get_engine_for_config({{"pg_host", "localhost"}, {"pg_password", a.password()}});
  try {
    good->execute("SELECT * FROM no_such_table");
    FAIL();
  } catch (const DBAPIError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find(a.password()), std::string::npos);
  }
  // One statement per call: a second one cannot ride along.
  EXPECT_THROW(good->execute("SELECT 1; SELECT 2"), DBAPIError);
  // A value given to a statement is bound, never spliced into it.
  local::PgConnection conn = admin(a);
  // The quote and the statement text come back unchanged as one value, which could not happen if
  // they had been pasted into the SQL.
  EXPECT_EQ(conn.scalar("SELECT $1::text", {"x'); DROP TABLE y; --"}), "x'); DROP TABLE y; --");
}

// A database that cannot be reached must not stop the caller, so each writer returns normally and
// logs a warning instead.
TEST_F(PgEngineTest, RemoteWritersSkipADatabaseThatDoesNotAnswer) {
  PgNode node{b, "node-2"};
  Value stopped = a.pg_config();
  stopped[PG_PORT] = free_port();  // nothing listens there
  node.table->update_node_in_remote_db("Performed Takeover at now", stopped, "active", "primary");
  node.table->update_comment_in_remote_db("Firedrill in progress", stopped);
  node.table->mark_other_nodes_as_faulted(stopped);
  int warnings = 0;
  for (const auto& l : node.console.log_lines())
    warnings += l.find("the database does not answer") != std::string::npos;
  // Exactly one warning for each of the three writers. The loop adds 1 for each log line holding
  // the text, at whatever level.
  EXPECT_EQ(warnings, 3);
}

// A TCP port that takes connections and never says a word: a database that times out.
class SilentServer {
 public:
  // sin_port stays 0, so the kernel picks a free port and getsockname reads it back. The thread
  // starts last, once the socket is listening.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no silent server");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ again; a blocking accept with no client
        // would leave the destructor waiting in join.
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) {
          // Kept open on purpose of the test: closing it would give the client a dropped
          // connection in place of a timeout.
          held_.push_back(c);
          ++accepted_;
        }
      }
    });
  }
  // The thread must have ended before anything is closed: it still polls fd_, and held_ has no
  // lock, so it may be read only after join.
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> accepted_ = 0;
  std::vector<int> held_;
  std::thread thread_;
};

// The count rises by one per writer, 1, 2, 3. A writer that tried a second connection after the
// first timed out would double the wait and show here as an extra accept.
TEST_F(PgEngineTest, RemoteWritersWaitForADatabaseThatTimesOutOnce) {
  PgNode node{b, "node-2"};
  SilentServer silent;
  Value silent_db = a.pg_config();
  silent_db[PG_HOST] = "127.0.0.1";
  silent_db[PG_PORT] = silent.port();
  node.table->update_node_in_remote_db("Performed Takeover at now", silent_db, "active", "primary");
  EXPECT_EQ(silent.accepted(), 1);
  node.table->update_comment_in_remote_db("Firedrill in progress", silent_db);
  EXPECT_EQ(silent.accepted(), 2);
  node.table->mark_other_nodes_as_faulted(silent_db);
  EXPECT_EQ(silent.accepted(), 3);
  EXPECT_TRUE(node.console.logged("warning", "the database does not answer"));
}

TEST_F(PgEngineTest, RemoteWritersRaiseWhenTheDatabaseRefusesTheLogin) {
  // It answered: its table would go on naming the old primary, so each writer raises.
  PgNode me{b, "node-2"};
  // Puts a row for node-2 in a, with the role primary, that the refused writers below would change
  // to secondary if they got through.
  PgNode(a, "node-2").table->add_or_update_node("node2", {.role = "primary", .status = "active", .comment = "x"});
  Value wrong_password = a.pg_config();
  wrong_password[PG_PWD] = "not-the-password";
  Value no_hba_line = shared_cluster("socket-only", false).pg_config();
  no_hba_line[PG_HOST] = "127.0.0.1";  // it takes TCP clients only through the allow-list
  for (const auto& [what, pg] : {std::pair{"a wrong password", wrong_password}, {"no pg_hba.conf line", no_hba_line}}) {
    SCOPED_TRACE(what);
    EXPECT_THROW(me.table->update_node_in_remote_db("x", pg, "faulted", "secondary"), DBAPIError);
    EXPECT_THROW(me.table->update_comment_in_remote_db("x", pg), DBAPIError);
    EXPECT_THROW(me.table->mark_other_nodes_as_faulted(pg), DBAPIError);
  }
  // A refused login is an answer, so it must not be reported as a silent database.
  EXPECT_FALSE(me.console.logged("warning", "the database does not answer"));
  EXPECT_EQ(admin(a).scalar(std::string("SELECT role FROM ") + NODE_TABLE + " WHERE node_id = 'node-2'"), "primary");
}

TEST_F(PgEngineTest, AServerThatLetTheTimeoutExpireIsNotWaitedForAgainInOneOperation) {
  SilentServer silent;
  local::ConnParams params{"127.0.0.1", std::to_string(silent.port()), "postgres", "pw", "das", 2};
  local::ConnParams refused = params;
  refused.port = std::to_string(free_port());
  // Gives the error text of one connection attempt, or "connected". A successful connection is
  // closed again on return.
  auto message = [](const local::ConnParams& p) {
    try {
      local::PgConnection c(p);
    } catch (const DBAPIError& e) {
      return std::string(e.what());
    }
    return std::string("connected");
  };

  // Off (as in the HA service): every connection waits its timeout.
  local::remember_unanswered_servers(false);
  EXPECT_NE(message(params).find("timeout expired"), std::string::npos);
  EXPECT_NE(message(params).find("timeout expired"), std::string::npos);
  EXPECT_EQ(silent.accepted(), 2);

  // On (one vqadm operation): one wait, then at once; a refusal is not remembered.
  local::remember_unanswered_servers(true);
  EXPECT_NE(message(params).find("timeout expired"), std::string::npos);
  EXPECT_NE(message(params).find("did not answer earlier in this operation"), std::string::npos);
  // Three accepts after four attempts: the last one failed without contacting the server at all.
  EXPECT_EQ(silent.accepted(), 3);
  // Asked twice, because only the second attempt could reveal that the first refusal had been
  // remembered.
  EXPECT_EQ(message(refused).find("did not answer earlier"), std::string::npos);
  EXPECT_EQ(message(refused).find("did not answer earlier"), std::string::npos);
  // The answering server is reached as before.
  EXPECT_NO_THROW(admin(a));
  // The switch belongs to the process and not to a connection, so it is turned off for later
  // tests. The next check shows that the silent server is then waited for again.
  local::remember_unanswered_servers(false);
  EXPECT_NE(message(params).find("timeout expired"), std::string::npos);
}

TEST_F(PgEngineTest, RemoteWritersWriteTheOtherDatabase) {
  // Rows of the old primary's database (a), written by the new primary (node-2 on b).
  PgNode old_primary{a, "node-1"}, me_on_a{a, "node-2"};
  old_primary.table->add_or_update_node("node1", {.role = "primary", .status = "active", .comment = "primary server"});
  me_on_a.table->add_or_update_node("node2", {.role = "secondary", .status = "active", .comment = "joined"});

  PgNode me{b, "node-2"};
  // Skips the caller's own id: node-1 becomes faulted but keeps its role and comment, while node-2
  // is left for the next call to update.
  me.table->mark_other_nodes_as_faulted(a.pg_config());
  me.table->update_node_in_remote_db("Performed Takeover at T", a.pg_config(), "active", "primary");
  Value rows =
      admin(a).query(std::string("SELECT node_id, status, role, comment FROM ") + NODE_TABLE + " ORDER BY node_id");
  EXPECT_EQ(
      rows,
      (Value{
          {{"node_id", "node-1"}, {"status", "faulted"}, {"role", "primary"}, {"comment", "primary server"}},
          {{"node_id", "node-2"}, {"status", "active"}, {"role", "primary"}, {"comment", "Performed Takeover at T"}}}));
  me.table->update_comment_in_remote_db("drill", a.pg_config());
  EXPECT_EQ(admin(a).scalar(std::string("SELECT comment FROM ") + NODE_TABLE + " WHERE node_id = 'node-2'"), "drill");
  EXPECT_EQ(admin(a).scalar(std::string("SELECT role FROM ") + NODE_TABLE + " WHERE node_id = 'node-2'"), "primary");
  // Nothing was written to the node's own database.
  EXPECT_TRUE(admin(b).query("SELECT to_regclass('ha_cluster_nodes') AS t")[0]["t"].is_null());
}

TEST_F(PgEngineTest, RemoteWritersRaiseADatabaseErrorAfterConnecting) {
  PgNode me{b, "node-2"};
  PgNode(a, "node-2").table->add_or_update_node("node2", {.role = "secondary", .status = "active", .comment = "x"});
  // The platform's sessions write through a read-only default (a fenced
  // server); a trigger that refuses is an error after connecting.
  admin(a).exec(
      "CREATE FUNCTION refuse_writes() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'refused'; END$$");
  // A statement-level trigger fires even when no row matches. mark_other_nodes_as_faulted
  // therefore raises too, although the only row is the caller's own.
  admin(a).exec(
      "CREATE TRIGGER refuse_writes BEFORE UPDATE ON ha_cluster_nodes FOR EACH STATEMENT EXECUTE FUNCTION "
      "refuse_writes()");
  // Cleans up when the test leaves its scope early as well. The trigger goes first because it
  // depends on the function. Dropping the table in SetUp would leave the function behind, and a
  // repeated CREATE FUNCTION would fail.
  struct Reset {
    PgCluster& c;
    ~Reset() {
      local::PgConnection conn = admin(c);
      conn.exec("DROP TRIGGER refuse_writes ON ha_cluster_nodes");
      conn.exec("DROP FUNCTION refuse_writes()");
    }
  } reset{a};
  EXPECT_THROW(me.table->update_comment_in_remote_db("x", a.pg_config()), DBAPIError);
  EXPECT_THROW(me.table->update_node_in_remote_db("x", a.pg_config(), "active", "primary"), DBAPIError);
  EXPECT_THROW(me.table->mark_other_nodes_as_faulted(a.pg_config()), DBAPIError);
}

}  // namespace
}  // namespace ha::testing
