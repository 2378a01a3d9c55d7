// Takeover: the node-table writes, the services, the reindex, the password
// sync, the end line, the re-join of the other nodes and the SME check.
#include "tests/handler/takeover_fixture.h"

namespace ha::testing {
namespace {

using handler::TakeoverOptions;

// The expected texts contain the time, so they match only while the fake platform reports this one
// moment.
const std::string kFinalTakeoverComment = "Performed Takeover at 2027-01-01 00:00:00";
const std::string kFinalDrillComment = "Firedrill in progress. The operation was run at 2027-01-01 00:00:00";
// Log texts are compared whole, so both line feeds are part of the expectation.
const std::string kEndLine = "\nCompleted the takeover operation\n";

// Most of these cases are about what follows the broker steps: a passive node has none.
class TakeoverFinish : public TakeoverTest {
 protected:
  // The base set-up has to run first: it installs an active own record, which the next line
  // replaces with a passive one.
  void SetUp() override {
    TakeoverTest::SetUp();
    fake.returns("get_node_from_db_or_list_node_file", own_record("passive"));
  }
  // Read at the time of the call, so it includes what a test has set in the section before, such
  // as the external flag. It stands for the database the cluster used before the takeover.
  Value old_pg() const { return fake.current_config[POSTGRES_SECTION]; }
};

// ---- Node-table writes ----

struct WritesCase {
  const char* name;
  bool is_firedrill;
  bool external_db;
  // The expected journal after filtering, in order and with repeats kept: a second refresh_engine
  // has to be listed a second time.
  std::vector<std::string> ops;
};

// googletest finds this through argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would print the struct as raw bytes instead of its name.
void PrintTo(const WritesCase& c, std::ostream* os) { *os << c.name; }

// TEST_P needs a fixture that is both a test and a parameter source; the second base adds
// GetParam() to the passive-node set-up.
class TakeoverNodeTableWrites : public TakeoverFinish, public ::testing::WithParamInterface<WritesCase> {};

// Checks which database each write goes to by its arguments: a call without pg_config goes to the
// configured database, one with pg_config to the database used before.
TEST_P(TakeoverNodeTableWrites, GoToTheOwnDatabaseThenToTheOneUsedBefore) {
  const auto& c = GetParam();
  fake.current_config[POSTGRES_SECTION][PG_EXTERNAL] = c.external_db;

  EXPECT_EQ(run({.is_firedrill = c.is_firedrill, .interactive = false}), std::nullopt);
  // The filter drops every operation not named here. An operation that must be absent in some rows
  // therefore has to be in the set as well, or an unexpected call to it would go unnoticed.
  EXPECT_EQ(only({"update_node", "sleep", "refresh_engine", "mark_other_nodes_as_faulted",
                  "remove_backedup_default_config_file", "update_node_in_remote_db", "update_comment_in_remote_db",
                  "start_all_zelvo_services", "run_joincluster_api_on_other_cluster_nodes"}),
            c.ops);
  for (const auto& r : fake.calls("refresh_engine")) EXPECT_EQ(r.args, Value::object());  // the configured database

  const std::string comment = c.is_firedrill ? kFinalDrillComment : kFinalTakeoverComment;
  // The first update_node is the in-progress comment, the second the final row. The size is
  // asserted because own[1] is read next.
  auto own = fake.calls("update_node");
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[1].args,
            (Value{{"node_id", "node-self"}, {"status", "active"}, {"role", "primary"}, {"comment", comment}}));
  auto faulted = fake.calls("mark_other_nodes_as_faulted");
  if (!c.is_firedrill) {
    // With a local database the other nodes are marked twice, first in the node's own database and
    // then in the old one. With an external database a single call without arguments is expected.
    // The assertion also protects the indexing below.
    ASSERT_EQ(faulted.size(), c.external_db ? 1u : 2u);
    EXPECT_EQ(faulted[0].args, Value::object());
    if (!c.external_db) {
      EXPECT_EQ(faulted[1].args, (Value{{"pg_config", old_pg()}}));
      // The row in the old database gets the same comment, status and role as the own row, so both
      // tables name this node as the active primary.
      EXPECT_EQ(fake.args_of("update_node_in_remote_db"),
                (Value{{"comment", comment}, {"pg_config", old_pg()}, {"status", "active"}, {"role", "primary"}}));
    }
  } else {
    // A drill leaves the other nodes' status alone and sends the old database a comment without
    // status or role, so the real primary keeps its place there.
    EXPECT_TRUE(faulted.empty());
    EXPECT_EQ(fake.args_of("update_comment_in_remote_db"), (Value{{"comment", comment}, {"pg_config", old_pg()}}));
  }
}

// The external row is the local one without remove_backedup_default_config_file, the second
// mark_other_nodes_as_faulted and update_node_in_remote_db. The drill ends at the refresh after
// the service start: the second sleep, the refresh after it and the join request belong to the
// re-join, which a drill does not do.
INSTANTIATE_TEST_SUITE_P(
    Table, TakeoverNodeTableWrites,
    ::testing::Values(WritesCase{"TakeoverLocalDatabase",
                                 false,
                                 false,
                                 {"update_node", "sleep", "refresh_engine", "update_node",
                                  "mark_other_nodes_as_faulted", "remove_backedup_default_config_file",
                                  "mark_other_nodes_as_faulted", "update_node_in_remote_db", "start_all_zelvo_services",
                                  "refresh_engine", "sleep", "refresh_engine",
                                  "run_joincluster_api_on_other_cluster_nodes"}},
                      WritesCase{"TakeoverExternalDatabase",
                                 false,
                                 true,
                                 {"update_node", "sleep", "refresh_engine", "update_node",
                                  "mark_other_nodes_as_faulted", "start_all_zelvo_services", "refresh_engine", "sleep",
                                  "refresh_engine", "run_joincluster_api_on_other_cluster_nodes"}},
                      WritesCase{"Drill",
                                 true,
                                 false,
                                 {"update_node", "sleep", "refresh_engine", "update_node",
                                  "update_comment_in_remote_db", "start_all_zelvo_services", "refresh_engine"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The writers to the old primary's database warn and return when it does not
// answer (the platform's business); a database error after connecting still
// raises, and then nothing guards it.
struct OldDatabaseCase {
  const char* name;
  bool is_firedrill;
  // The operation that raises. It must be one that the chosen kind of run calls with pg_config, or
  // nothing is thrown and the case fails.
  std::string writer;
};

void PrintTo(const OldDatabaseCase& c, std::ostream* os) { *os << c.name; }

class TakeoverOldDatabaseError : public TakeoverFinish, public ::testing::WithParamInterface<OldDatabaseCase> {};

// The old database is written before any service is stopped or started, so an error there leaves
// the service operations and the broker password sync undone.
TEST_P(TakeoverOldDatabaseError, EndsTheOperationWithServicesNotYetRestarted) {
  const auto& c = GetParam();
  fake.on(c.writer, [](const Value& args) -> Value {
    // The argument decides, not the name alone: on a takeover mark_other_nodes_as_faulted is
    // called twice. The first call, without pg_config, has to succeed so that the second, to the
    // old database, is the one that raises.
    if (args.contains("pg_config")) throw DBAPIError("permission denied for table cluster_nodes");
    return Value();
  });

  EXPECT_THROW(run({.is_firedrill = c.is_firedrill, .interactive = false}), DBAPIError);
  EXPECT_FALSE(fake.called("threaded_service_op"));
  EXPECT_FALSE(fake.called("stop_all_zelvo_services"));
  EXPECT_FALSE(fake.called("start_all_zelvo_services"));
  EXPECT_FALSE(fake.called("sync_local_mq_password"));
}

// The comment writer is paired with a drill because a takeover does not call it; the other two are
// called on a takeover and not on a drill.
INSTANTIATE_TEST_SUITE_P(Table, TakeoverOldDatabaseError,
                         ::testing::Values(OldDatabaseCase{"MarkFaulted", false, "mark_other_nodes_as_faulted"},
                                           OldDatabaseCase{"OwnRow", false, "update_node_in_remote_db"},
                                           OldDatabaseCase{"DrillComment", true, "update_comment_in_remote_db"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TakeoverFinish, OldDatabaseWritersReturningNormallyLetTheTakeoverComplete) {
  // What the writers do when the old primary is down: warn and return.
  fake.on("update_node_in_remote_db", [&](const Value&) {
    fake.logs.push_back({"warning", "old primary's database does not answer"});
    return Value();
  });

  // Reaching the end line and the join request shows that a plain return from the writer is enough
  // for the run to go on.
  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  EXPECT_TRUE(fake.called("start_all_zelvo_services"));
  EXPECT_TRUE(fake.called("run_joincluster_api_on_other_cluster_nodes"));
  EXPECT_TRUE(logged("info", kEndLine));
}

// Lets the in-progress write pass and fails the final one, to tell the two uses of update_node
// apart.
TEST_F(TakeoverFinish, OwnRowWriteIsNotGuardedLikeTheInProgressComment) {
  int writes = 0;
  fake.on("update_node", [&](const Value&) -> Value {
    // Write 1 is the in-progress comment and returns normally; write 2 is the final own row and
    // raises.
    if (++writes == 2) throw DBAPIError("connection lost");
    return Value();
  });

  EXPECT_THROW(run({.interactive = false}), DBAPIError);
  // Marking the others comes after the own row, so it is not reached. The empty warning list shows
  // that the error was passed on and not turned into a log line.
  EXPECT_FALSE(fake.called("mark_other_nodes_as_faulted"));
  EXPECT_TRUE(fake.log_texts("warning").empty());
}

// ---- Services, reindex, password sync, end line ----

TEST_F(TakeoverFinish, TakeoverStopsTheListedServicesInThreadsThenStartsAll) {
  // The fixture's service list holds svc-a and svc-b, and exactly these must arrive in the
  // threaded stop.
  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  // stop_all_zelvo_services is in the filter though it is not expected: its absence from the
  // result shows that a takeover stops services by the list and not all at once.
  EXPECT_EQ(
      only({"get_zelvo_services_list", "threaded_service_op", "stop_all_zelvo_services", "start_all_zelvo_services"}),
      (std::vector<std::string>{"get_zelvo_services_list", "threaded_service_op", "start_all_zelvo_services"}));
  EXPECT_EQ(fake.args_of("threaded_service_op"),
            (Value{{"operation", "stop"}, {"services", strings({"svc-a", "svc-b"})}}));
}

// The drill neither asks for the service list nor uses the threaded stop. It runs with the default
// options and needs no prepared answers, since a drill puts no question.
TEST_F(TakeoverFinish, DrillStopsAllServicesThenStartsAll) {
  EXPECT_EQ(run({.is_firedrill = true}), std::nullopt);
  EXPECT_EQ(
      only({"get_zelvo_services_list", "threaded_service_op", "stop_all_zelvo_services", "start_all_zelvo_services"}),
      (std::vector<std::string>{"stop_all_zelvo_services", "start_all_zelvo_services"}));
}

struct ReindexCase {
  const char* name;
  bool is_firedrill;
  bool external_es;
  // The first element of the reindex result; any value but 0 is expected to count as a failure, as
  // the rows with 1 and 2 show.
  int code;
  bool reindexes;
  bool warns;
};

void PrintTo(const ReindexCase& c, std::ostream* os) { *os << c.name; }

// Works on the passive node of the base fixture, where the SME answer is true, so that the SME
// check adds no console warning of its own to the list compared below.
class TakeoverReindex : public TakeoverFinish, public ::testing::WithParamInterface<ReindexCase> {};

// The rule under test: the reindex is left out just for a takeover with an external search
// service. A drill reindexes whatever the flag says.
TEST_P(TakeoverReindex, OnlyALocalSearchServiceIsReindexedOnATakeover) {
  const auto& c = GetParam();
  fake.current_config[ELASTICSEARCH_SECTION][ES_EXTERNAL] = c.external_es;
  fake.returns("reindex_elasticsearch", Value::array({c.code, "out", "err"}));

  EXPECT_EQ(run({.is_firedrill = c.is_firedrill, .interactive = false}), std::nullopt);
  EXPECT_EQ(fake.called("reindex_elasticsearch"), c.reindexes);
  auto warnings = fake.console_texts("warning");
  // The whole list is compared, so a second or unrelated console warning fails the case too.
  EXPECT_EQ(warnings, c.warns ? std::vector<std::string>{format_message(mconsts_77, "vqadm es reindex")}
                              : std::vector<std::string>{});
  // A failed reindex does not stop the rest.
  EXPECT_TRUE(fake.called("sync_local_mq_password"));
  EXPECT_EQ(fake.called("run_joincluster_api_on_other_cluster_nodes"), !c.is_firedrill);
  // Positions are compared only where the reindex ran. It has to come after the services are
  // started and before the broker password is synced.
  if (c.reindexes) {
    EXPECT_GT(fake.index_of("reindex_elasticsearch"), fake.index_of("start_all_zelvo_services"));
    EXPECT_LT(fake.index_of("reindex_elasticsearch"), fake.index_of("sync_local_mq_password"));
  }
}

// In TakeoverExternal the code is not used, as no reindex takes place. DrillExternal differs from
// it only in is_firedrill and does reindex, which separates the effect of the two flags.
INSTANTIATE_TEST_SUITE_P(Table, TakeoverReindex,
                         ::testing::Values(ReindexCase{"TakeoverLocal", false, false, 0, true, false},
                                           ReindexCase{"TakeoverLocalFails", false, false, 1, true, true},
                                           ReindexCase{"TakeoverExternal", false, true, 0, false, false},
                                           ReindexCase{"DrillLocal", true, false, 0, true, false},
                                           ReindexCase{"DrillExternal", true, true, 0, true, false},
                                           ReindexCase{"DrillExternalFails", true, true, 2, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Looks for the position of the end line and not just its presence, because its neighbours in the
// journal are checked as well.
TEST_F(TakeoverFinish, TakeoverEndLineStartsAndEndsWithALineFeed) {
  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  // Stays -1 when the line is missing; the assertion after the loop then stops the test before the
  // value is used as an index.
  long end_line = -1;
  for (std::size_t i = 0; i < fake.journal.size(); ++i)
    if (fake.journal[i].op == "logger.info" && fake.journal[i].args["text"] == kEndLine)
      end_line = static_cast<long>(i);
  ASSERT_GE(end_line, 0) << fake.dump();
  // Direct neighbours: nothing may be journaled between the password sync and the end line, nor
  // between the end line and the first step of the re-join.
  EXPECT_EQ(fake.journal.at(end_line - 1).op, "sync_local_mq_password");
  EXPECT_EQ(fake.journal.at(end_line + 1).op, "get_other_cluster_node_hostnames");
  // The node is passive, so the configuration handed to the sync carries the standalone broker
  // password and not "cluster-mq".
  EXPECT_EQ(fake.args_of("sync_local_mq_password")["config"][MQ_SECTION][MQ_PWD], "standalone-mq");
}

TEST_F(TakeoverFinish, DrillWritesNoEndLine) {
  EXPECT_EQ(run({.is_firedrill = true}), std::nullopt);
  // Searches for the word in log lines of every level, so an end line with other wording around it
  // would be found as well.
  for (const auto& l : fake.logs) EXPECT_EQ(l.text.find("Completed"), std::string::npos) << l.text;
  EXPECT_TRUE(fake.called("sync_local_mq_password"));
}

// ---- Re-join of the other nodes ----

struct RejoinAnswerCase {
  const char* name;
  // The answer exactly as typed, with its blanks and capitals, since these decide some of the
  // cases.
  std::string answer;
  bool rejoins;
};

void PrintTo(const RejoinAnswerCase& c, std::ostream* os) { *os << c.name; }

class TakeoverRejoinQuestion : public TakeoverFinish, public ::testing::WithParamInterface<RejoinAnswerCase> {};

// Runs with the default, interactive options, because the question is not put otherwise. An answer
// that skips the re-join must skip its whole chain, from the host names to the join request.
TEST_P(TakeoverRejoinQuestion, OnlyNoSkipsTheRejoin) {
  const auto& c = GetParam();
  // Answers are used up in order: "yes" confirms the takeover, the second one goes to the re-join
  // question, which is the last prompt and so is found with back().
  fake.answers = {"yes", c.answer};
  fake.returns("get_lag_for_current_node", 0);

  EXPECT_EQ(run(), std::nullopt);
  auto question = fake.calls("take_yes_no_input").back();
  EXPECT_EQ(question.args, (Value{{"warning", nullptr}, {"validation_msg", S(mconsts_131)}}));
  std::vector<std::string> notes{S(mconsts_130)};
  // Declining adds a second note after the one shown with the question; the order in the list
  // matters.
  if (!c.rejoins) notes.push_back(S(mconsts_72));
  EXPECT_EQ(fake.console_texts("note"), notes);
  EXPECT_EQ(fake.called("get_other_cluster_node_hostnames"), c.rejoins);
  EXPECT_EQ(fake.called("validate_hostnames"), c.rejoins);
  EXPECT_EQ(fake.called("whitelist"), c.rejoins);
  EXPECT_EQ(fake.called("run_joincluster_api_on_other_cluster_nodes"), c.rejoins);
  // One wait follows the service hand-over in either case; the other belongs to the re-join and
  // goes away with it.
  EXPECT_EQ(fake.count("sleep"), c.rejoins ? 2u : 1u);
  EXPECT_TRUE(fake.called("is_sme_embedded"));  // the closing check runs either way
}

// The answer is compared as a whole word without regard to case and without trimming: "NO" skips
// the re-join, while "n", " no" and the empty answer let it go ahead.
INSTANTIATE_TEST_SUITE_P(Answers, TakeoverRejoinQuestion,
                         ::testing::Values(RejoinAnswerCase{"no", "no", false}, RejoinAnswerCase{"NO", "NO", false},
                                           RejoinAnswerCase{"No", "No", false}, RejoinAnswerCase{"n", "n", true},
                                           RejoinAnswerCase{"Empty", "", true}, RejoinAnswerCase{"yes", "yes", true},
                                           RejoinAnswerCase{"YES", "YES", true},
                                           RejoinAnswerCase{"LeadingBlank", " no", true},
                                           RejoinAnswerCase{"TrailingBlank", "no ", true},
                                           RejoinAnswerCase{"y", "y", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TakeoverFinish, NonInteractiveTakeoverRejoinsWithoutNoteOrQuestion) {
  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  EXPECT_FALSE(fake.called("take_yes_no_input"));
  EXPECT_TRUE(fake.console_texts("note").empty());
  EXPECT_TRUE(fake.called("run_joincluster_api_on_other_cluster_nodes"));
  // The flag is passed on, so the join request knows that nobody is there to answer.
  EXPECT_EQ(fake.args_of("run_joincluster_api_on_other_cluster_nodes")["interactive"], false);
}

// Uses the interactive defaults on purpose: the question is missing because this is a drill, not
// because questions are turned off.
TEST_F(TakeoverFinish, DrillNeitherAsksNorRejoins) {
  EXPECT_EQ(run({.is_firedrill = true}), std::nullopt);
  EXPECT_FALSE(fake.called("take_yes_no_input"));
  EXPECT_TRUE(fake.console_texts("note").empty());
  EXPECT_FALSE(fake.called("get_other_cluster_node_hostnames"));
  EXPECT_FALSE(fake.called("whitelist"));
  EXPECT_FALSE(fake.called("run_joincluster_api_on_other_cluster_nodes"));
  EXPECT_FALSE(fake.called("is_vistrel_installed"));
  // This is the wait after the service hand-over; the one before the join request is not reached.
  EXPECT_EQ(fake.count("sleep"), 1u);
}

// Fixes the whole end of an interactive takeover, from the query for host names to the last
// journaled operation.
TEST_F(TakeoverFinish, RejoinAllowListsTheOtherNodesWaitsThenAsksThemToJoin) {
  fake.answers = {"yes", "yes"};
  fake.returns("get_lag_for_current_node", 0);
  fake.returns("is_vistrel_installed", true);
  // Arbitrary contents: the join request has to receive them unchanged.
  const Value payload{{"requested_by", "operator"}, {"ids", {1, 2}}};

  EXPECT_EQ(run({.interactive = true, .takeover_payload = payload}), std::nullopt);
  long first = fake.index_of("get_other_cluster_node_hostnames");
  ASSERT_GE(first, 0);
  std::vector<std::string> tail;
  // The tail runs to the end of the journal, so an extra step after the SME check fails the
  // comparison as much as one in between.
  for (std::size_t i = first; i < fake.journal.size(); ++i) tail.push_back(fake.journal[i].op);
  EXPECT_EQ(tail, (std::vector<std::string>{"get_other_cluster_node_hostnames", "validate_hostnames", "whitelist",
                                            "logger.info", "sleep", "refresh_engine",
                                            "run_joincluster_api_on_other_cluster_nodes", "is_vistrel_installed",
                                            "monitor_cluster_health", "refresh_vistrel_config", "is_sme_embedded"}));
  EXPECT_EQ(fake.args_of("validate_hostnames")["hosts"], strings({"node1", "node3"}));
  // Validation receives a list, the allow-list one string joined by commas: node1 and node3 become
  // "node1,node3".
  EXPECT_EQ(fake.args_of("whitelist")["hosts"], "node1,node3");
  // The offsets follow the sequence above: +3 is the log line that announces the wait, +4 the wait
  // itself. A step inserted earlier in the tail means changing them.
  EXPECT_EQ(fake.journal.at(first + 3).args["text"], format_message(mconsts_27, 5));
  EXPECT_EQ(fake.journal.at(first + 4).args["seconds"], 5.0);
  // The join request takes the node records and not the host names, and the old primary, node1, is
  // among them.
  EXPECT_EQ(fake.args_of("run_joincluster_api_on_other_cluster_nodes"),
            (Value{{"other_nodes", other_nodes}, {"interactive", true}, {"takeover_payload", payload}}));
  EXPECT_EQ(fake.args_of("monitor_cluster_health"), (Value{{"notify_failure", false}}));
  EXPECT_EQ(fake.args_of("refresh_vistrel_config"), Value::object());
}

// Validation still runs, with an empty list. The wait and the join request stay too, since the
// latter works from the node records and does not need the names.
TEST_F(TakeoverFinish, NoOtherHostNamesSkipsOnlyTheAllowList) {
  fake.returns("get_other_cluster_node_hostnames", Value::array());

  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  EXPECT_EQ(fake.args_of("validate_hostnames")["hosts"], Value::array());
  EXPECT_FALSE(fake.called("whitelist"));
  EXPECT_EQ(fake.count("sleep"), 2u);
  EXPECT_TRUE(fake.called("run_joincluster_api_on_other_cluster_nodes"));
}

// The installed check itself must still be made; its negative answer is what leaves out the two
// calls after it.
TEST_F(TakeoverFinish, MonitoringNotInstalledGetsNoHealthCheckNorRefresh) {
  fake.returns("is_vistrel_installed", false);

  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  EXPECT_TRUE(fake.called("is_vistrel_installed"));
  EXPECT_FALSE(fake.called("monitor_cluster_health"));
  EXPECT_FALSE(fake.called("refresh_vistrel_config"));
}

// Here the process ends with status 1 and no exception, so run() returns the status. The host
// names are asked for after the end line, so the takeover's own work is done by then.
TEST_F(TakeoverFinish, HostNameValidationThatStopsLeavesTheOtherNodesUnasked) {
  fake.exits("validate_hostnames", 1);

  EXPECT_EQ(run({.interactive = false}), 1);
  EXPECT_FALSE(fake.called("whitelist"));
  EXPECT_FALSE(fake.called("run_joincluster_api_on_other_cluster_nodes"));
}

// ---- SME check ----

struct SmeCase {
  const char* name;
  bool is_firedrill;
  bool sme_embedded;
  bool router_entry;
  // Whether the database is asked for a router entry at all; this depends on sme_embedded alone.
  bool asks_router;
  bool warns;
};

void PrintTo(const SmeCase& c, std::ostream* os) { *os << c.name; }

class TakeoverSmeCheck : public TakeoverFinish, public ::testing::WithParamInterface<SmeCase> {};

// Both conditions are needed for the warning, and the second is looked up only if the first holds:
// no SME on this node, then a router entry in the database.
TEST_P(TakeoverSmeCheck, WarnsWhenARouterEntryExistsWithoutSme) {
  const auto& c = GetParam();
  fake.returns("is_sme_embedded", c.sme_embedded);
  fake.returns("router_entry_exists_in_db", c.router_entry);

  EXPECT_EQ(run({.is_firedrill = c.is_firedrill, .interactive = false}), std::nullopt);
  EXPECT_EQ(fake.called("router_entry_exists_in_db"), c.asks_router);
  EXPECT_EQ(fake.console_texts("warning"),
            c.warns ? std::vector<std::string>{S(MCONSTS_SME_NOT_ENABLED_ON_NEW_PRIMARY)} : std::vector<std::string>{});
  // The warning is the last thing journaled, so it is not followed by other output.
  if (c.warns) {
    EXPECT_EQ(fake.ops().back(), "print_warning");
  }
}

// SmeEnabled sets router_entry to true although nobody asks for it: if the check ignored the SME
// answer, a warning would appear and fail the row. The drill row shows that the check also runs
// without a re-join.
INSTANTIATE_TEST_SUITE_P(Table, TakeoverSmeCheck,
                         ::testing::Values(SmeCase{"SmeEnabled", false, true, true, false, false},
                                           SmeCase{"NoSmeNoRouter", false, false, false, true, false},
                                           SmeCase{"NoSmeWithRouter", false, false, true, true, true},
                                           SmeCase{"DrillNoSmeWithRouter", true, false, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ha::testing
