// The join entry points: the pre-flight steps before the secondary join.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/support/handler_fixture.h"
#include "tests/support/recording_handler.h"

namespace ha::testing {
namespace {

using handler::JoinOptions;
using handler::ZelvoHAHandler;

using Ops = std::vector<std::string>;

// What differs between the two entry points.
struct Entry {
  const char* name;
  void (ZelvoHAHandler::*method)(const Value&, const std::string&, const std::string&, const JoinOptions&);
  const char* role_test;
  std::string_view note, start, end;
};
const Entry kPassive{"passive", &ZelvoHAHandler::configure_as_passive_secondary, "is_passive", mconsts_70, mconsts_22,
                     mconsts_23};
const Entry kActive{"active",  &ZelvoHAHandler::configure_as_active_secondary, "is_secondary", mconsts_71, mconsts_24,
                    mconsts_25};
const Entry kEntries[] = {kPassive, kActive};

class JoinEntry : public HandlerTest {
 public:
  // The case tables' lambdas reach the fake and the primary's configuration.
  using HandlerTest::fake;
  Value config;

 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    fake.current_config = sample_config("self-host");
    fake.current_config[MQ_SECTION][MQ_HOST_PRIMARY] = "primary-host";  // joined to it before
    config = sample_config("primary-host");
    config[CLUSTER_SECTION] = {{EXISTING_NODES, "node-a,node-b"}};
  }
  std::optional<int> run(const Entry& entry, const std::string& status = "", const JoinOptions& options = {}) {
    const std::string s = status.empty() ? entry.name : status;
    return exit_of([&] { (handler.*entry.method)(config, "self-name", s, options); });
  }

  // The entry points run as built, and so does the local database check they
  // start with; the rest they call through `this` is journaled and answers as
  // the fake is scripted.
  RecordingHandler handler{fake,
                           {{"configure_as_passive_secondary", RecordingHandler::Mode::real},
                            {"configure_as_active_secondary", RecordingHandler::Mode::real},
                            {"check_postgres_service", RecordingHandler::Mode::real}}};
};

TEST_F(JoinEntry, PassiveRunsThePreflightStepsThenTheJoin) {
  EXPECT_EQ(run(kPassive), std::nullopt);
  EXPECT_EQ(fake.ops(),
            (Ops{"recover_unfinished_join", "read_config_file", "check_postgres_connection", "get_ssh_config",
                 "compare_pg_variables", "is_passive", "logger.info", "configure_as_secondary_node", "logger.info"}))
      << fake.dump();
  EXPECT_EQ(fake.args_of("check_postgres_connection"), (Value{{"pg_config", fake.current_config[POSTGRES_SECTION]},
                                                              {"node_type", "current"},
                                                              {"connect_from_localhost", true}}));
  EXPECT_EQ(fake.args_of("get_ssh_config"),
            (Value{{"config", config}, {"primary_node", nullptr}, {"primary_node_ssh_key", nullptr}}));
  EXPECT_EQ(fake.args_of("compare_pg_variables"), (Value{{"primary_config", config[POSTGRES_SECTION]},
                                                         {"secondary_config", fake.current_config[POSTGRES_SECTION]}}));
  EXPECT_EQ(fake.args_of("configure_as_secondary_node"), (Value{{"primary_config", config},
                                                                {"node_name", "self-name"},
                                                                {"status", "passive"},
                                                                {"fetchfreshbackup", false},
                                                                {"firedrill_restore", false},
                                                                {"use_replication_slot", true},
                                                                {"skip_local_backup", false},
                                                                {"is_join_cluster_over_api", false},
                                                                {"resume_cluster", false}}));
  EXPECT_EQ(fake.log_texts("info"), (Ops{S(mconsts_22), S(mconsts_23)}));
  EXPECT_TRUE(fake.console_lines.empty());
}

TEST_F(JoinEntry, ActiveWarnsAndAllowsTheExistingNodesFirst) {
  EXPECT_EQ(run(kActive), std::nullopt);
  EXPECT_EQ(fake.ops(), (Ops{"print_warning", "recover_unfinished_join", "read_config_file",
                             "check_postgres_connection", "get_ssh_config", "compare_pg_variables", "logger.info",
                             "whitelist", "is_secondary", "logger.info", "configure_as_secondary_node", "logger.info"}))
      << fake.dump();
  EXPECT_EQ(fake.console_texts("warning"), (Ops{S(WARNING_JOIN_CLUSTER)}));
  EXPECT_EQ(fake.args_of("whitelist")["hosts"], "node-a,node-b");
  EXPECT_EQ(fake.log_texts("info"), (Ops{format_message(mconsts_3_a, "node-a,node-b"), S(mconsts_24), S(mconsts_25)}));
  EXPECT_EQ(fake.args_of("configure_as_secondary_node")["status"], "active");
}

TEST_F(JoinEntry, EveryOptionReachesTheJoinAsGiven) {
  const JoinOptions options{.fetchfreshbackup = true,
                            .firedrill_restore = true,
                            .primary_node = "primary-host",
                            .primary_node_ssh_key = "/root/.ssh/id_primary",
                            .use_replication_slot = false,
                            .skip_local_backup = true,
                            .is_join_cluster_over_api = true,
                            .resume_cluster = true};
  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    fake.clear_captures();
    // The passive entry point does not test the status: it goes on unchanged.
    EXPECT_EQ(run(entry, "active", options), std::nullopt);
    EXPECT_EQ(fake.args_of("get_ssh_config"), (Value{{"config", config},
                                                     {"primary_node", "primary-host"},
                                                     {"primary_node_ssh_key", "/root/.ssh/id_primary"}}));
    EXPECT_EQ(fake.args_of("configure_as_secondary_node"), (Value{{"primary_config", config},
                                                                  {"node_name", "self-name"},
                                                                  {"status", "active"},
                                                                  {"fetchfreshbackup", true},
                                                                  {"firedrill_restore", true},
                                                                  {"use_replication_slot", false},
                                                                  {"skip_local_backup", true},
                                                                  {"is_join_cluster_over_api", true},
                                                                  {"resume_cluster", true}}));
    // Shown in a drill restore and a resume too.
    EXPECT_EQ(fake.console_texts("warning").size(), entry.method == kActive.method ? 1u : 0u);
  }
}

// Only absent SSH details mean "no SSH": any other value, even an empty one, is used.
TEST_F(JoinEntry, TheSshBranchIsTakenUnlessTheDetailsAreAbsent) {
  Value fetched = sample_config("fetched-primary");
  fetched[CLUSTER_SECTION] = {{EXISTING_NODES, "fetched-a"}};
  struct Case {
    const char* what;
    Value details;
    bool ssh;
  } cases[] = {
      {"absent", nullptr, false},
      {"details", {{"host", "primary-host"}, {"key", "/k"}}, true},
      {"empty mapping", Value::object(), true},
      {"empty text", "", true},
  };
  for (const auto& entry : kEntries) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(entry.name) + ", " + c.what);
      fake.clear_captures();
      fake.returns("get_ssh_config", c.details);
      fake.returns("get_primary_config_using_ssh", fetched);
      EXPECT_EQ(run(entry), std::nullopt);

      const Value& primary = c.ssh ? fetched : config;
      if (c.ssh) {
        EXPECT_EQ(fake.args_of("get_primary_config_using_ssh")["ssh_details"], c.details);
        EXPECT_EQ(fake.args_of("whitelist_on_remote_server"), (Value{{"ssh_details", c.details}, {"flag", false}}));
        EXPECT_LT(fake.index_of("get_primary_config_using_ssh"), fake.index_of("whitelist_on_remote_server"));
        EXPECT_LT(fake.index_of("whitelist_on_remote_server"), fake.index_of("compare_pg_variables"));
      } else {
        EXPECT_FALSE(fake.called("get_primary_config_using_ssh"));
        EXPECT_FALSE(fake.called("whitelist_on_remote_server"));
      }
      EXPECT_EQ(fake.args_of("compare_pg_variables")["primary_config"], primary[POSTGRES_SECTION]);
      EXPECT_EQ(fake.args_of("configure_as_secondary_node")["primary_config"], primary);
      if (entry.method == kActive.method) {
        EXPECT_EQ(fake.args_of("whitelist")["hosts"], c.ssh ? "fetched-a" : "node-a,node-b");
      }
    }
  }
}

TEST_F(JoinEntry, TheComparisonGuardLogsErrorsAndNeverInterceptsAnExit) {
  struct Case {
    const char* what;
    std::function<void(JoinEntry&)> setup;
    std::optional<int> status;
    Ops errors;
  } cases[] = {
      {"the comparison raises",
       [](JoinEntry& t) { t.fake.throws<DBAPIError>("compare_pg_variables", "connection refused"); },
       std::nullopt,
       {"Error in comparing pg variables: connection refused"}},
      {"the primary has no database section, looked up inside the guard",
       [](JoinEntry& t) { t.config.erase(POSTGRES_SECTION); },
       std::nullopt,
       {"Error in comparing pg variables: missing key 'postgres'"}},
      {"the comparison refuses", [](JoinEntry& t) { t.fake.exits("compare_pg_variables", 1); }, 1, {}},
  };
  for (const auto& entry : kEntries) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(entry.name) + ", " + c.what);
      fake.clear_captures();
      config = sample_config("primary-host");
      fake.returns("compare_pg_variables", Value());
      c.setup(*this);
      EXPECT_EQ(run(entry), c.status);
      EXPECT_EQ(fake.log_texts("error"), c.errors);
      // A refusal ends the entry point before the already-joined test and the join.
      EXPECT_EQ(fake.called(entry.role_test), !c.status);
      EXPECT_EQ(fake.called("configure_as_secondary_node"), !c.status);
      EXPECT_TRUE(fake.console_texts("error").empty());
    }
  }
}

TEST_F(JoinEntry, ASettingTooLowEndsTheJoin) {
  handler.set("compare_pg_variables", RecordingHandler::Mode::real);
  auto rows = [](int connections) {
    return Value::array({{{"name", "max_connections"}, {"setting", std::to_string(connections)}, {"unit", nullptr}},
                         {{"name", "max_worker_processes"}, {"setting", "8"}, {"unit", nullptr}}});
  };
  fake.on("execute",
          [&](const Value& args) { return args["db_config"]["pg_host"] == "localhost" ? rows(50) : rows(100); });
  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    fake.clear_captures();
    EXPECT_EQ(run(entry), 1);
    ASSERT_EQ(fake.console_texts("error").size(), 1u);
    EXPECT_NE(fake.console_texts("error")[0].find("max_connections"), std::string::npos);
    EXPECT_FALSE(fake.called(entry.role_test));
    EXPECT_FALSE(fake.called("configure_as_secondary_node"));
    EXPECT_TRUE(fake.log_texts("error").empty());
  }
}

TEST_F(JoinEntry, ALocalDatabaseThatDoesNotAnswerEndsTheJoin) {
  fake.returns("check_postgres_connection", Value::array({false, "The local database does not answer."}));
  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    fake.clear_captures();
    EXPECT_EQ(run(entry), 1);
    EXPECT_EQ(fake.console_texts("error"), (Ops{"The local database does not answer."}));
    EXPECT_EQ(fake.ops().back(), "print_error");
    EXPECT_FALSE(fake.called("get_ssh_config"));
  }
}

// A join that stopped half-way left the node's own database in its backup:
// it is back before the local database is checked, so the check passes, and
// the operator is told with a note; the join then runs as usual.
TEST_F(JoinEntry, AnUnfinishedJoinIsRecoveredBeforeTheLocalDatabaseCheck) {
  for (const auto& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    fake.clear_captures();
    fake.returns_once("recover_unfinished_join", true);
    EXPECT_EQ(run(entry), std::nullopt);
    const Ops ops = fake.ops_without_logs();
    const Ops from_recovery(std::find(ops.begin(), ops.end(), "recover_unfinished_join"), ops.end());
    ASSERT_GE(from_recovery.size(), 4u) << fake.dump();
    EXPECT_EQ(Ops(from_recovery.begin(), from_recovery.begin() + 4),
              (Ops{"recover_unfinished_join", "print_note", "read_config_file", "check_postgres_connection"}));
    EXPECT_EQ(fake.console_texts("note"), (Ops{S(MSG_UNFINISHED_JOIN_RECOVERED)}));
    EXPECT_EQ(fake.log_texts("warning"), (Ops{S(MSG_UNFINISHED_JOIN_RECOVERED)}));
    EXPECT_TRUE(fake.called("configure_as_secondary_node"));
  }
  // Nothing to recover: no note.
  fake.clear_captures();
  EXPECT_EQ(run(kPassive), std::nullopt);
  EXPECT_TRUE(fake.console_texts("note").empty());
}

// Already joined to the same primary: nothing to do, exit status 0. The three
// conditions are tested in order, stopping at the first that fails.
TEST_F(JoinEntry, AlreadyJoinedEndsWithStatusZeroOnlyWhenAllThreeHold) {
  struct Case {
    const char* what;
    bool role;
    bool finished;
    Value current_host;  // "missing": the key is removed
    Value requested_host;
    bool joined;
    bool asks_finished;
  } cases[] = {
      {"all three hold", true, true, "primary-host", "primary-host", true, true},
      {"both hosts absent", true, true, "missing", nullptr, true, true},
      {"role test false", false, true, "primary-host", "primary-host", false, false},
      {"previous join unfinished", true, false, "primary-host", "primary-host", false, true},
      {"another primary", true, true, "old-primary", "primary-host", false, true},
      {"current host absent", true, true, nullptr, "primary-host", false, true},
      {"requested host absent", true, true, "primary-host", "missing", false, true},
      {"same name, other kind", true, true, "5", 5, false, true},
  };
  for (const auto& entry : kEntries) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(entry.name) + ", " + c.what);
      fake.clear_captures();
      fake.returns(entry.role_test, c.role);
      fake.returns("is_previous_joincluster_successfully_finished", c.finished);
      Value& current_mq = fake.current_config[MQ_SECTION];
      if (c.current_host == "missing")
        current_mq.erase(MQ_HOST_PRIMARY);
      else
        current_mq[MQ_HOST_PRIMARY] = c.current_host;
      if (c.requested_host == "missing")
        config[MQ_SECTION].erase(MQ_HOST_PRIMARY);
      else
        config[MQ_SECTION][MQ_HOST_PRIMARY] = c.requested_host;

      EXPECT_EQ(run(entry), c.joined ? std::optional<int>(0) : std::nullopt);
      EXPECT_EQ(fake.called("is_previous_joincluster_successfully_finished"), c.asks_finished);
      EXPECT_EQ(fake.called("configure_as_secondary_node"), !c.joined);
      if (c.joined) {
        EXPECT_EQ(fake.console_texts("note"), (Ops{S(entry.note)}));
        EXPECT_EQ(fake.ops().back(), "print_note");
        // The existing nodes were allowed all the same.
        EXPECT_EQ(fake.called("whitelist"), entry.method == kActive.method);
      } else {
        EXPECT_TRUE(fake.console_texts("note").empty());
        EXPECT_EQ(fake.log_texts("info").back(), S(entry.end));
      }
      // Only the test of the entry point's own role is made.
      EXPECT_FALSE(fake.called(entry.method == kActive.method ? "is_passive" : "is_secondary"));
    }
  }
}

TEST_F(JoinEntry, OnlyTheActiveEntryAllowsTheExistingNodesAndOnlyWhenNamed) {
  struct Case {
    const char* what;
    std::function<void(Value&)> change;
    bool allowed;
  } cases[] = {
      {"named", nullptr, true},
      {"no cluster section", [](Value& c) { c.erase(CLUSTER_SECTION); }, false},
      {"no key", [](Value& c) { c[CLUSTER_SECTION] = Value::object(); }, false},
      {"empty text", [](Value& c) { c[CLUSTER_SECTION][EXISTING_NODES] = ""; }, false},
      {"absent", [](Value& c) { c[CLUSTER_SECTION][EXISTING_NODES] = nullptr; }, false},
  };
  for (const auto& entry : kEntries) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(entry.name) + ", " + c.what);
      fake.clear_captures();
      config = sample_config("primary-host");
      config[CLUSTER_SECTION] = {{EXISTING_NODES, "node-a,node-b"}};
      if (c.change) c.change(config);
      EXPECT_EQ(run(entry), std::nullopt);
      const bool allowed = c.allowed && entry.method == kActive.method;
      EXPECT_EQ(fake.called("whitelist"), allowed);
      EXPECT_EQ(fake.log_texts("info").size(), allowed ? 3u : 2u);
    }
  }
}

// Steps other than the comparison are not guarded: their errors and exits reach the caller.
TEST_F(JoinEntry, UnguardedStepsPassErrorsAndExitsOn) {
  struct Case {
    const char* what;
    std::function<void(JoinEntry&)> setup;
    std::optional<int> status;  // nothing: an error reaches the caller
  } cases[] = {
      {"fetching over SSH fails",
       [](JoinEntry& t) {
         t.fake.returns("get_ssh_config", Value{{"host", "p"}});
         t.fake.throws("get_primary_config_using_ssh", "ssh refused");
       },
       std::nullopt},
      {"the primary has no broker section", [](JoinEntry& t) { t.config.erase(MQ_SECTION); }, std::nullopt},
      {"the join raises", [](JoinEntry& t) { t.fake.throws("configure_as_secondary_node", "replica failed"); },
       std::nullopt},
      {"the join refuses", [](JoinEntry& t) { t.fake.exits("configure_as_secondary_node", 1); }, 1},
      {"the join ends with its own status", [](JoinEntry& t) { t.fake.exits("configure_as_secondary_node", 7); }, 7},
  };
  for (const auto& entry : kEntries) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(entry.name) + ", " + c.what);
      fake.clear_captures();
      config = sample_config("primary-host");
      fake.returns("get_ssh_config", Value());
      fake.returns("configure_as_secondary_node", Value());
      c.setup(*this);
      if (c.status) {
        EXPECT_EQ(run(entry), c.status);
      } else {
        EXPECT_THROW(run(entry), std::exception);
      }
      EXPECT_TRUE(fake.log_texts("error").empty());
      // No end line unless the join returned.
      EXPECT_NE(fake.log_texts("info").empty() ? std::string() : fake.log_texts("info").back(), S(entry.end));
    }
  }
}

}  // namespace
}  // namespace ha::testing
