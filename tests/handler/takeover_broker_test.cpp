// Takeover: the broker membership after the node-table writes (a takeover
// forgets the other broker members, a drill leaves the cluster), the
// allow-list of the re-join, and the whole sequence of one complete takeover.
#include "tests/handler/takeover_fixture.h"

namespace ha::testing {
namespace {

using handler::TakeoverOptions;

// A null status leaves the key out altogether, giving a record without a status rather than one
// with a null in it. For example, node("n1", "active") has the id "id-n1".
Value node(const std::string& name, const Value& status) {
  Value r{{"nodeId", "id-" + name}, {"nodeName", name}};
  if (!status.is_null()) r["status"] = status;
  return r;
}

// The broker nodes the takeover asked to forget, from the forget's own log line.
std::vector<std::string> forgotten(const FakePlatform& fake) {
  std::vector<std::string> out;
  const std::string prefix = "Forgetting node ";
  // rfind with position 0 is a starts-with test. "Forgetting node rabbit@node1" yields
  // "rabbit@node1", and the order of the log is kept.
  for (const auto& l : fake.logs)
    if (l.level == "info" && l.text.rfind(prefix, 0) == 0) out.push_back(l.text.substr(prefix.size()));
  return out;
}

struct ForgetCase {
  const char* name;
  Value others;
  // Full broker names with the "rabbit@" prefix, in the order of the records, including those
  // whose command fails.
  std::vector<std::string> forgotten;
  bool first_forget_raises;
  // Expected error log lines only. A command that returns a failure code is reported on the
  // console instead and would not show up here.
  std::vector<std::string> errors;
};

void PrintTo(const ForgetCase& c, std::ostream* os) { *os << c.name; }

class TakeoverForgets : public TakeoverTest, public ::testing::WithParamInterface<ForgetCase> {};

TEST_P(TakeoverForgets, EveryOtherNodeThatIsNotExactlyPassiveIsForgotten) {
  const auto& c = GetParam();
  fake.returns("get_other_cluster_nodes", c.others);
  // Only the first command raises, so a second forget in the same row shows that the loop carries
  // on.
  if (c.first_forget_raises) fake.throws_once("execute_cmd", "rabbitmqctl not found");

  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  EXPECT_EQ(forgotten(fake), c.forgotten);
  EXPECT_EQ(fake.log_texts("error"), c.errors);
  std::vector<Value> commands;
  for (const auto& call : fake.calls("execute_cmd")) commands.push_back(call.args["argv"]);
  // A command that raises is still journalled, so the count matches in the failing row too. Equal
  // sizes are needed before the loop indexes both lists.
  ASSERT_EQ(commands.size(), c.forgotten.size());
  for (std::size_t i = 0; i < commands.size(); ++i)
    EXPECT_EQ(commands[i], strings({"vqadm", "mq", "forget-node", "--nodename", c.forgotten[i], "--no-interaction"}));
  // After the node-table writes, before the services stop; whatever the forgets did.
  auto ops = only({"update_node_in_remote_db", "execute_cmd", "get_zelvo_services_list", "threaded_service_op"});
  // Builds the expected order from the row: with four nodes to forget, one remote write is
  // followed by four execute_cmd entries and then the two service steps. With none, the service
  // steps follow the write directly.
  std::vector<std::string> expected{"update_node_in_remote_db"};
  expected.insert(expected.end(), c.forgotten.size(), "execute_cmd");
  expected.insert(expected.end(), {"get_zelvo_services_list", "threaded_service_op"});
  EXPECT_EQ(ops, expected);
}

// Only the exact text "passive" spares a node. Of the five in MixedStatuses just n2 is left out; a
// missing status, "PASSIVE" and "faulted" are all forgotten. A record without a name is not
// skipped either and becomes "rabbit@None".
INSTANTIATE_TEST_SUITE_P(
    Table, TakeoverForgets,
    ::testing::Values(ForgetCase{"MixedStatuses",
                                 Value::array({node("n1", "active"), node("n2", "passive"), node("n3", nullptr),
                                               node("n4", "PASSIVE"), node("n5", "faulted")}),
                                 {"rabbit@n1", "rabbit@n3", "rabbit@n4", "rabbit@n5"},
                                 false,
                                 {}},
                      ForgetCase{
                          "AllPassive", Value::array({node("n1", "passive"), node("n2", "passive")}), {}, false, {}},
                      ForgetCase{"NoOtherNodes", Value::array(), {}, false, {}},
                      ForgetCase{"RecordWithoutName",
                                 Value::array({Value{{"nodeId", "id-x"}, {"status", "active"}}}),
                                 {"rabbit@None"},
                                 false,
                                 {}},
                      ForgetCase{"FirstForgetRaises",
                                 Value::array({node("n1", "active"), node("n2", "active")}),
                                 {"rabbit@n1", "rabbit@n2"},
                                 true,
                                 {"Failed to forget rabbit@n1 node. Error: rabbitmqctl not found"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TakeoverTest, FailedForgetCommandIsReportedByTheForgetAndTheLoopGoesOn) {
  fake.returns("get_other_cluster_nodes", Value::array({node("n1", "active"), node("n2", "active")}));
  // The leading 1 is the command's failure code. Unlike a raised error, which ends up in the error
  // log, this result is reported on the console by the forget itself.
  fake.returns_once("execute_cmd", Value::array({1, "", "no such node"}));

  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  EXPECT_EQ(forgotten(fake), (std::vector<std::string>{"rabbit@n1", "rabbit@n2"}));
  EXPECT_EQ(fake.console_texts("error"), std::vector<std::string>{format_message(mconsts_178, "rabbit@n1")});
  EXPECT_TRUE(fake.called("start_all_zelvo_services"));
}

// The name is logged before the command runs, so rabbit@n1 appears although its forget never
// finishes. The empty error log shows that the process end is not handled like a raised error, and
// n2 is never reached.
TEST_F(TakeoverTest, ExitInsideAForgetEndsTheTakeoverAtOnce) {
  fake.returns("get_other_cluster_nodes", Value::array({node("n1", "active"), node("n2", "active")}));
  fake.exits("execute_cmd", 1);

  EXPECT_EQ(run({.interactive = false}), 1);
  EXPECT_EQ(forgotten(fake), std::vector<std::string>{"rabbit@n1"});
  EXPECT_TRUE(fake.log_texts("error").empty());
  EXPECT_FALSE(fake.called("threaded_service_op"));
}

// The node's own status decides first: a passive node skips the whole loop, whatever the status of
// the others.
TEST_F(TakeoverTest, PassiveNodeForgetsNobodyButStillRestartsTheServices) {
  fake.returns("get_node_from_db_or_list_node_file", own_record("passive"));

  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  EXPECT_TRUE(forgotten(fake).empty());
  EXPECT_FALSE(fake.called("execute_cmd"));
  EXPECT_EQ(only({"threaded_service_op", "start_all_zelvo_services"}),
            (std::vector<std::string>{"threaded_service_op", "start_all_zelvo_services"}));
}

struct DrillBrokerCase {
  const char* name;
  // Null stands for an own record without a status, which is treated like an active node.
  Value own_status;
  bool leaves;
};

void PrintTo(const DrillBrokerCase& c, std::ostream* os) { *os << c.name; }

class TakeoverDrillBroker : public TakeoverTest, public ::testing::WithParamInterface<DrillBrokerCase> {};

TEST_P(TakeoverDrillBroker, ActiveNodeLeavesItsClusterAfterSavingItsConfiguration) {
  const auto& c = GetParam();
  // The same own record decides here as in a real takeover, but an active node leaves its cluster
  // instead of forgetting the others.
  fake.returns("get_node_from_db_or_list_node_file", own_record(c.own_status));

  EXPECT_EQ(run({.is_firedrill = true}), std::nullopt);
  EXPECT_TRUE(forgotten(fake).empty());
  if (c.leaves) {
    // The configuration is saved under its own path with ".mq.bkp" added, and this has to happen
    // before the leave command, as the order check below requires.
    EXPECT_EQ(fake.args_of("save_yaml")["path"], fake.consts.CONF_FILE + ".mq.bkp");
    // Leaving is issued as one command line, whereas a forget passes a list of arguments; the two
    // are journalled under different keys.
    EXPECT_EQ(fake.args_of("execute_cmd")["command_line"], "vqadm mq leave-cluster --no-interaction");
    EXPECT_EQ(only({"update_comment_in_remote_db", "save_yaml", "execute_cmd", "stop_all_zelvo_services"}),
              (std::vector<std::string>{"update_comment_in_remote_db", "save_yaml", "execute_cmd",
                                        "stop_all_zelvo_services"}));
  } else {
    EXPECT_FALSE(fake.called("save_yaml"));
    EXPECT_FALSE(fake.called("execute_cmd"));
    EXPECT_TRUE(fake.called("stop_all_zelvo_services"));
  }
  // The drill stops services through stop_all_zelvo_services; threaded_service_op belongs to the
  // real takeover.
  EXPECT_FALSE(fake.called("threaded_service_op"));
}

// As with the forgets, only "passive" keeps a node out of the broker step, so a missing status
// leaves the cluster too.
INSTANTIATE_TEST_SUITE_P(Table, TakeoverDrillBroker,
                         ::testing::Values(DrillBrokerCase{"Active", "active", true},
                                           DrillBrokerCase{"RecordWithoutStatus", nullptr, true},
                                           DrillBrokerCase{"Passive", "passive", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TakeoverTest, FailedLeaveIsReportedByTheLeaveAndTheDrillGoesOn) {
  // A failure code from the leave command yields a console message but no early end, so the
  // services are still stopped and started again.
  fake.returns("execute_cmd", Value::array({1, "", "not clustered"}));

  EXPECT_EQ(run({.is_firedrill = true}), std::nullopt);
  EXPECT_EQ(fake.console_texts("error"), std::vector<std::string>{S(mconsts_175)});
  EXPECT_TRUE(fake.called("stop_all_zelvo_services"));
  EXPECT_TRUE(fake.called("start_all_zelvo_services"));
}

TEST_F(TakeoverTest, RejoinAllowListsTheOtherNodesOnThisNode) {
  // Lets the handler's own allow-list code run, so the calls it makes appear in the journal after
  // the "whitelist" entry itself.
  subject.set("whitelist", RecordingHandler::Mode::through);
  fake.returns("get_node_from_db_or_list_node_file", own_record("passive"));

  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  // The allow-list runs as built, between the host-name check and the wait.
  auto hosts = fake.args_of("allow_external_connection_and_replication")["hosts"];
  // Both the database allow-list and the firewall must receive the same host list.
  EXPECT_EQ(hosts, strings({"node1", "node3"}));
  EXPECT_EQ(fake.args_of("open_hosts_and_ports_in_firewall")["hosts"], strings({"node1", "node3"}));
  EXPECT_GT(fake.index_of("allow_external_connection_and_replication"), fake.index_of("whitelist"));
  // The other nodes are told to join only after the firewall has been opened for them.
  EXPECT_LT(fake.index_of("open_hosts_and_ports_in_firewall"),
            fake.index_of("run_joincluster_api_on_other_cluster_nodes"));
  EXPECT_TRUE(logged("info", S(mconsts_17)));
}

// One complete interactive takeover of an active secondary with a local
// database: every call and log line, in order.
TEST_F(TakeoverTest, CompleteTakeoverRunsAsOneStraightSequence) {
  // The first "yes" confirms the takeover and the second the re-join; a lag of 0 means no lag
  // question takes one of them.
  fake.answers = {"yes", "yes"};
  fake.returns("get_lag_for_current_node", 0);
  // This answer brings in monitor_cluster_health and refresh_vistrel_config after the re-join.
  // With the two answers below, the closing check ends in print_warning.
  fake.returns("is_vistrel_installed", true);
  fake.returns("is_sme_embedded", false);
  fake.returns("router_entry_exists_in_db", true);

  EXPECT_EQ(run(), std::nullopt);
  // Repeated names are part of the expectation: refresh_engine runs three times and
  // mark_other_nodes_as_faulted twice. A new call in the takeover has to be entered here at its
  // exact place, and log calls count as well.
  EXPECT_EQ(
      fake.ops(),
      (std::vector<std::string>{
          // admission and confirmations
          "read_config_file", "get_node_from_db_or_list_node_file", "can_connect_to_postgresql", "is_primary",
          "check_postgres_service", "get_other_node_that_took_over", "read_config_file", "take_yes_no_input",
          "can_connect_to_postgresql", "get_lag_for_current_node", "global_settings", "get_other_cluster_nodes",
          "logger.info", "update_node",
          // promotion and re-pointing
          "create_other_nodes_slot", "promote_as_master", "restore_default_conf_file", "restore_vantpgsql_password",
          "handle_services_for_takeover", "clear_api_cache_with_retries", "logger.info", "sleep",
          // node table
          "get_ha_format_timestamp", "refresh_engine", "update_node", "mark_other_nodes_as_faulted",
          "remove_backedup_default_config_file", "mark_other_nodes_as_faulted", "update_node_in_remote_db",
          // broker: node1 is active, node3 passive
          "logger.info", "execute_cmd", "logger.debug", "logger.info",
          // services, search, broker password, end line
          "get_zelvo_services_list", "threaded_service_op", "start_all_zelvo_services", "refresh_engine",
          "reindex_elasticsearch", "sync_local_mq_password", "logger.info",
          // re-join
          "print_note", "take_yes_no_input", "get_other_cluster_node_hostnames", "validate_hostnames", "whitelist",
          "logger.info", "sleep", "refresh_engine", "run_joincluster_api_on_other_cluster_nodes",
          "is_vistrel_installed", "monitor_cluster_health", "refresh_vistrel_config",
          // closing check
          "is_sme_embedded", "router_entry_exists_in_db", "print_warning"}))
      << fake.dump();
  // The journal shows only that logger.info was called, so the texts are checked separately. The
  // message built with 5 appears twice, once ahead of each sleep; the debug line is not part of
  // this list.
  EXPECT_EQ(fake.log_texts("info"),
            (std::vector<std::string>{"Started the takeover operation", format_message(mconsts_27, 5),
                                      "Forgetting node rabbit@node1", format_message(mconsts_179, "rabbit@node1"),
                                      "\nCompleted the takeover operation\n", format_message(mconsts_27, 5)}));
}

}  // namespace
}  // namespace ha::testing
