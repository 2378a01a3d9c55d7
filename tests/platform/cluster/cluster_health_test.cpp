/*
 * Exercises the cluster health check at two levels: monitor_health on a scripted FakePlatform, and
 * monitor_cluster_health on this node's platform with a real database server. In the scripted
 * tests as_node sets the node's role and how its database answers, a test then overrides single
 * answers, and monitor runs the checks and returns their report. The fake and the state file live
 * for a whole test, so a second check can tell a repeated failure from a new one. The real-server
 * test reads its results back from the JSON report and the log instead.
 */
#include <gtest/gtest.h>

#include "tests/platform/cluster/cluster_fixture.h"
#include "tests/platform/cluster/cluster_pg.h"
#include "tests/support/fake_platform.h"
#include "tests/support/handler_fixture.h"
#include "utilities/ha/platform/local/cluster/health_area.h"

namespace ha::platform::local::testing {
namespace {

using ha::testing::FakePlatform;

// The checks on scripted areas: a node whose database, node table, engine and
// broker answer as each case says.
class HealthChecks : public ::testing::Test {
 protected:
  // The configured primary is node1, the host that the failing "primary" check names in its
  // detail.
  void SetUp() override {
    fake.current_config = ha::testing::sample_config("node1");
    state_file = tmp / "health.json";
  }
  // Answers SQL by a piece of its text, tried in order. A query that matches neither piece gets
  // one row with streaming = 1, which a primary's replication check takes as the number of nodes
  // streaming from it. Call this before scripting "execute" again in a test, since the later
  // script has to win.
  void as_node(const std::string& role, bool in_recovery, const std::string& status = "active") {
    fake.returns("get_cluster_node", Value::array({{{"nodeId", "node-self"}, {"role", role}, {"status", status}}}));
    fake.on("execute", [in_recovery](const Value& args) -> Value {
      const std::string q = args["query"];
      if (q.find("pg_is_in_recovery") != std::string::npos) return Value::array({{{"in_recovery", in_recovery}}});
      if (q.find("pg_stat_wal_receiver") != std::string::npos) return Value::array({{{"status", "streaming"}}});
      return Value::array({{{"streaming", 1}}});
    });
  }
  // With `notify` left empty the check itself decides what the operator hears; true reports old
  // failures again and false keeps the console quiet.
  HealthReport monitor(std::optional<bool> notify = {}) {
    return monitor_health(fake.platform(), settings, *fake.get_ha_logger("health"), notify, state_file);
  }
  // An absent check gives "missing" instead of a null dereference, so the comparison fails with a
  // readable value.
  std::string state_of(const HealthReport& r, const std::string& name) {
    const HealthCheck* c = r.find(name);
    return c ? state_name(c->state) : "missing";
  }

  FakePlatform fake;
  Settings settings;
  TempDir tmp;
  std::string state_file;
};

// Role and slots cannot be judged without the database and become not applicable, while
// replication counts as failed.
TEST_F(HealthChecks, AStoppedDatabaseFailsTheCheckAndTheOtherChecksStillRun) {
  as_node("primary", false);
  fake.returns("can_connect_to_postgresql", false);
  const HealthReport r = monitor(true);
  EXPECT_FALSE(r.healthy());
  EXPECT_EQ(r.summary(),
            "database failed, role not applicable, replication failed, broker ok, primary not applicable, "
            "slots not applicable");
  // The probe must go to localhost, although the configuration names node1 as the primary.
  EXPECT_EQ(fake.args_of("can_connect_to_postgresql")["pg_config"][PG_HOST], "localhost");
  // Exactly two messages: checks that are not applicable tell the operator nothing.
  EXPECT_EQ(fake.console_texts("error"),
            (std::vector<std::string>{"Cluster health check database failed: the local database does not answer",
                                      "Cluster health check replication failed: the local database does not answer"}));
  EXPECT_EQ(fake.log_texts("info").back(), "Cluster health: " + r.summary());
  EXPECT_EQ(mode_of(state_file), 0600u);
  EXPECT_EQ(Value::parse(slurp(state_file))["checks"][0]["state"], "failed");
}

// The console count goes 1, 1, 1, 2 over the four runs, while the log gets a warning on the
// repeated failure too.
TEST_F(HealthChecks, TheOperatorHearsOfNewFailuresOnlyUnlessToldOtherwise) {
  as_node("primary", false);
  fake.returns("is_local_rabbitmq_app_running", false);
  monitor();  // first check: the failure is new
  EXPECT_EQ(fake.console_texts("error").size(), 1u);
  monitor();  // the same failure again: only logged
  EXPECT_EQ(fake.console_texts("error").size(), 1u);
  EXPECT_EQ(fake.log_texts("warning").size(), 2u);
  monitor(false);
  EXPECT_EQ(fake.console_texts("error").size(), 1u);
  // The failure is old by now, so this message can only come from notify being true.
  monitor(true);
  EXPECT_EQ(fake.console_texts("error").size(), 2u);
}

// The same call probes both the local database and the primary's, so the script tells them apart
// by host: only localhost answers at first. No lag is allowed until the settings say so, which
// makes a lag of 50 a failure.
TEST_F(HealthChecks, ASecondaryChecksItsStreamingItsLagAndThePrimary) {
  as_node("secondary", true);
  fake.returns("get_lag_for_current_node", 50);
  fake.on("can_connect_to_postgresql",
          [](const Value& args) -> Value { return args["pg_config"][PG_HOST] == "localhost"; });
  HealthReport r = monitor(false);
  EXPECT_EQ(r.summary(), "database ok, role ok, replication failed, broker ok, primary failed, slots not applicable");
  EXPECT_EQ(r.find("replication")->detail, "streams from the primary; lag 50 above the allowed 0");
  EXPECT_EQ(r.find("primary")->detail, "the primary's database at node1 does not answer");

  // The limit is stored as text; "100" has to be read as a number for the lag of 50 to pass.
  fake.returns("global_settings", Value{{"CLUSTER", {{"allowed_data_lag", "100"}}}});
  fake.returns("can_connect_to_postgresql", true);
  r = monitor(false);
  EXPECT_TRUE(r.healthy()) << r.summary();

  // An unknown lag must fail the check and not pass as a lag of zero.
  fake.returns("get_lag_for_current_node", nullptr);
  EXPECT_EQ(state_of(monitor(false), "replication"), "failed");
}

// The broker is scripted as stopped, yet must not even be asked about on a passive node. A lag of
// 0 against the default limit of 0 passes, so the limit itself is still allowed.
TEST_F(HealthChecks, APassiveNodesStoppedBrokerIsNoFailure) {
  as_node("secondary", true, "passive");
  fake.returns("get_lag_for_current_node", 0);
  fake.returns("is_local_rabbitmq_app_running", false);
  const HealthReport r = monitor(false);
  EXPECT_TRUE(r.healthy()) << r.summary();
  EXPECT_EQ(state_of(r, "broker"), "not applicable");
  EXPECT_FALSE(fake.called("is_local_rabbitmq_app_running"));
}

TEST_F(HealthChecks, TheRoleMustMatchWhatTheDatabaseIs) {
  as_node("primary", true);
  const HealthReport r = monitor(false);
  EXPECT_EQ(state_of(r, "role"), "failed");
  EXPECT_EQ(r.find("role")->detail, "recorded as primary but the local database is a standby");
}

// Nodes a and b are expected and the faulted c is left out, which makes 2; as_node's script
// reports 1 streaming, hence "1 of 2".
TEST_F(HealthChecks, APrimaryExpectsEveryOtherNodeThatIsNotFaultedToStream) {
  as_node("primary", false);
  fake.returns("get_other_cluster_nodes", Value::array({{{"nodeId", "a"}, {"status", "active"}},
                                                        {{"nodeId", "b"}, {"status", "passive"}},
                                                        {{"nodeId", "c"}, {"status", "faulted"}}}));
  const HealthReport r = monitor(false);
  EXPECT_EQ(state_of(r, "replication"), "failed");
  EXPECT_EQ(r.find("replication")->detail, "1 of 2 other nodes stream from this primary");
}

// `held` is in bytes: 1100 << 20 is 1153433600, shown as 1100 MB and above the limit of 1024. A
// lost slot has a null `held` and is reported by its status. The slot that holds nothing stays out
// of the failure detail.
TEST_F(HealthChecks, APrimaryWarnsOfSlotsThatHoldMuchWalOrWereInvalidated) {
  struct Case {
    Value slots;
    std::string state, detail;
  } cases[] = {
      {Value::array({{{"slot_name", "ha_node_2"}, {"wal_status", "reserved"}, {"held", 16 << 20}}}), "ok",
       "1 slots, none above 1024 MB of WAL"},
      {Value::array({{{"slot_name", "ha_dead"}, {"wal_status", "extended"}, {"held", 1100ll << 20}},
                     {{"slot_name", "ha_gone"}, {"wal_status", "lost"}, {"held", nullptr}},
                     {{"slot_name", "ha_node_2"}, {"wal_status", "reserved"}, {"held", 0}}}),
       "failed",
       "ha_dead holds 1100 MB of WAL; ha_gone was invalidated: its node must join again (warned above 1024 MB)"},
  };
  for (const Case& k : cases) {
    as_node("primary", false);
    // Replaces the script as_node has just set, so that the slots query gets this case's rows.
    // Capturing `k` by reference works because `cases` outlives the loop.
    fake.on("execute", [&k](const Value& args) -> Value {
      const std::string q = args["query"];
      if (q.find("pg_is_in_recovery") != std::string::npos) return Value::array({{{"in_recovery", false}}});
      if (q.find("pg_replication_slots") != std::string::npos) return k.slots;
      return Value::array({{{"streaming", 1}}});
    });
    const HealthReport r = monitor(false);
    EXPECT_EQ(state_of(r, "slots"), k.state);
    EXPECT_EQ(r.find("slots")->detail, k.detail);
  }
  as_node("secondary", true);  // a standby's slots are its primary's business
  EXPECT_EQ(state_of(monitor(false), "slots"), "not applicable");
}

// On this node's platform, against a real PostgreSQL server that is then stopped.
class HealthOnThisNode : public ClusterTest {
 protected:
  // The base class writes the settings file first; the server's address and port are then merged
  // into it. `pg` is a member, so the server is already running and its port known here.
  void SetUp() override {
    ClusterTest::SetUp();
    Value doc = read_yaml_file(settings_file);
    const Value extra = pg.settings();
    for (const auto& [key, value] : extra.items()) doc[key] = value;
    doc["RABBITMQCTL"] = "/bin/false";  // no broker here: its check fails at once
    write_yaml_file(settings_file, doc);
    Value config = ha::testing::sample_config("node1");
    config[POSTGRES_SECTION] = pg.pg_config();
    // Only the host differs from pg_config(); the port and password stay those of the test server.
    config[POSTGRES_SECTION][PG_HOST] = "localhost";
    std::filesystem::create_directories(dir / "conf");
    write_yaml_file(dir / "conf/zelvo.yml", config);
  }
  // Reads the file anew on each call, so fetch the report again after every check.
  Value report() { return Value::parse(slurp(dir / "state/cluster/health.json")); }
  std::string state(const Value& r, const std::string& name) {
    for (const auto& c : r["checks"])
      if (c["name"] == name) return c["state"];
    return "missing";
  }

  // Its destructor stops the server a second time after the test has done so; that is harmless, as
  // stop() ignores the exit code.
  TestPostgres pg;
};

TEST_F(HealthOnThisNode, TheCheckFindsAStoppedDatabase) {
  // The node table must record this node as primary before the role can match the running
  // database. With no other node recorded, none is expected to stream and replication is ok.
  platform().node.add_or_update_node(
      "node1", {.role = VQConstants::VQ_NODE_ROLE_PRIMARY, .status = VQConstants::VQ_NODE_ACTIVE, .comment = ""});
  platform().health.monitor_cluster_health(false);
  Value r = report();
  EXPECT_EQ(state(r, "database"), "ok") << r.dump(2);
  EXPECT_EQ(state(r, "role"), "ok") << r.dump(2);
  EXPECT_EQ(state(r, "replication"), "ok") << r.dump(2);
  EXPECT_EQ(state(r, "broker"), "failed") << r.dump(2);
  EXPECT_EQ(state(r, "primary"), "not applicable") << r.dump(2);

  // stop() waits for the server to end, so the next check cannot still find it answering.
  pg.stop();
  platform().health.monitor_cluster_health(false);
  r = report();
  EXPECT_EQ(r["healthy"], false);
  EXPECT_EQ(state(r, "database"), "failed") << r.dump(2);
  // The loop alone would pass if the check were absent; the state comparison above rules that out.
  for (const Value& c : r["checks"]) {
    if (c["name"] == "database") {
      EXPECT_EQ(c["detail"], "the local database does not answer");
    }
  }
  EXPECT_EQ(state(r, "replication"), "failed") << r.dump(2);
  EXPECT_EQ(mode_of(dir / "state/cluster/health.json"), 0600u);
  // The failure must reach the log even though notify is false.
  EXPECT_NE(slurp(dir / "log/ha.log").find("Cluster health check database failed: the local database does not answer"),
            std::string::npos);
}

}  // namespace
}  // namespace ha::platform::local::testing
