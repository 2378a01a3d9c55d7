// Takeover: the refusal on a working primary, the database check, the
// confirmations with the replication-lag check, the other nodes, the start
// line and the in-progress comment.
#include "tests/handler/takeover_fixture.h"

namespace ha::testing {
namespace {

using handler::TakeoverOptions;

// The takeover logs this text at info level just before its first update_node, so its presence in
// the log shows that admission and all confirmations were passed.
const std::string kStartTakeover = "Started the takeover operation";

// A refusal reaches the test as exit code 1 from run(), while a takeover that runs through returns
// nullopt.
TEST_F(TakeoverTest, WorkingPrimaryIsRefusedBeforeAnythingElse) {
  fake.returns("is_primary", true);

  EXPECT_EQ(run(), 1);
  // The whole journal is compared, so even one extra read or check ahead of the refusal makes this
  // fail. The database check, the second configuration read and the prompts must all stay behind
  // the is_primary question.
  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"read_config_file", "get_node_from_db_or_list_node_file",
                                                  "can_connect_to_postgresql", "is_primary", "print_error"}));
  EXPECT_EQ(fake.console_texts("error"), std::vector<std::string>{S(mconsts_85)});
  EXPECT_EQ(fake.args_of("can_connect_to_postgresql")["pg_config"], fake.current_config[POSTGRES_SECTION]);
  EXPECT_TRUE(fake.logs.empty());
}

// The is_primary answer stays true on purpose: were it asked, run() would refuse with 1. The
// single false connection result is used up by the admission test, and a node whose database is
// down goes on without that question.
TEST_F(TakeoverTest, PrimaryWhoseDatabaseIsDownIsNotAskedAndTakesOver) {
  fake.returns("is_primary", true);
  fake.returns_once("can_connect_to_postgresql", false);

  // Without interaction there is no prompt, so no answers have to be queued.
  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  EXPECT_FALSE(fake.called("is_primary"));
  EXPECT_TRUE(fake.called("check_postgres_service"));
  EXPECT_TRUE(logged("info", kStartTakeover));
}

TEST_F(TakeoverTest, ChecksTheCurrentDatabaseThenReadsTheStandaloneConfiguration) {
  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  auto check = fake.args_of("check_postgres_service");
  EXPECT_EQ(check["pg_config"], fake.current_config[POSTGRES_SECTION]);
  EXPECT_EQ(check["node_type"], "current");
  EXPECT_EQ(check["connect_from_localhost"], true);

  auto reads = fake.calls("read_config_file");
  // An assertion that stops the test is needed here, because reads[1] below would be out of range
  // if the second read never happened.
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[1].args["conffile"], fake.consts.DEFAULT_ZELVO_CONN_FILE);
  // index_of gives the position in the shared journal, so comparing two of them proves the order
  // of calls: the check has to end well before the node table is touched.
  EXPECT_LT(fake.index_of("check_postgres_service"), fake.index_of("update_node"));
}

// A node that already took over would make this takeover the second primary:
// refused after the database check, before any prompt or write. A fire drill
// is not asked, because its own primary is the rehearsal.
TEST_F(TakeoverTest, AnotherNodeThatAlreadyTookOverRefusesTheTakeoverButNotADrill) {
  // The returned text is inserted into the error message as it stands, so the operator sees which
  // node already took over and when.
  fake.returns("get_other_node_that_took_over", "node3 (Performed Takeover at T)");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(fake.console_texts("error"), std::vector<std::string>{format_message(MCONSTS_TAKEOVER_ALREADY_TAKEN,
                                                                                 "node3 (Performed Takeover at T)")});
  EXPECT_GT(fake.index_of("get_other_node_that_took_over"), fake.index_of("check_postgres_service"));
  EXPECT_FALSE(fake.called("take_yes_no_input"));
  EXPECT_FALSE(fake.called("update_node"));
  EXPECT_FALSE(fake.called("promote_as_master"));
  EXPECT_TRUE(fake.logs.empty());

  // Only the journal is emptied; the node3 answer stays in place. The drill therefore passes
  // because it never asks, not because the answer changed.
  fake.journal.clear();
  EXPECT_EQ(run({.is_firedrill = true}), std::nullopt);
  EXPECT_FALSE(fake.called("get_other_node_that_took_over"));
  EXPECT_TRUE(fake.called("promote_as_master"));
}

TEST_F(TakeoverTest, DatabaseCheckThatEndsTheProcessLeavesEverythingAsItWas) {
  // exits stands for a callee that ends the process with the given code. run() hands that code
  // back, which makes a process end distinguishable from a thrown error.
  fake.exits("check_postgres_service", 1);

  EXPECT_EQ(run(), 1);
  EXPECT_EQ(fake.calls("read_config_file").size(), 1u);  // the standalone configuration is not read
  EXPECT_FALSE(fake.called("take_yes_no_input"));
  EXPECT_FALSE(fake.called("update_node"));
  EXPECT_TRUE(fake.logs.empty());
}

TEST_F(TakeoverTest, DatabaseCheckAsBuiltEndsTheTakeoverWithItsMessage) {
  // In through mode the handler's own check runs instead of being only recorded, so the inner
  // check_postgres_connection call and the message it causes become visible.
  subject.set("check_postgres_service", RecordingHandler::Mode::through);
  // The result is a pair of success flag and message. With false, the message goes to the console
  // unchanged and the takeover ends with 1.
  fake.returns("check_postgres_connection", Value::array({false, "The database on node1 does not answer."}));

  EXPECT_EQ(run(), 1);
  EXPECT_EQ(fake.args_of("check_postgres_connection"), (Value{{"pg_config", fake.current_config[POSTGRES_SECTION]},
                                                              {"node_type", "current"},
                                                              {"connect_from_localhost", true}}));
  EXPECT_EQ(fake.console_texts("error"), std::vector<std::string>{"The database on node1 does not answer."});
  EXPECT_EQ(fake.ops().back(), "print_error");
}

TEST_F(TakeoverTest, MissingStandaloneConfigurationStopsBeforeAnyPrompt) {
  fake.config_files.clear();

  // The missing file surfaces as an exception that leaves run(), unlike the refusals above, which
  // return 1. It comes before the first prompt, so nobody confirms a takeover that cannot
  // continue.
  EXPECT_THROW(run(), PlatformError);
  EXPECT_FALSE(fake.called("take_yes_no_input"));
  EXPECT_FALSE(fake.called("update_node"));
}

// Which mode asks, queries the lag and writes which start line and comment.
struct ModeCase {
  const char* name;
  bool is_firedrill;
  bool interactive;
  // One flag covers both the question and the lag query, because the two are done or skipped
  // together.
  bool prompts;
  // Goes into "Started the ... operation", so a drill row expects "Started the firedrill
  // operation".
  std::string word;
  std::string in_progress;
};

// GoogleTest finds this by argument lookup and prints the row's name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// The parameter interface is added separately because TakeoverTest already brings the test base
// class; TestWithParam would bring a second one.
class TakeoverModes : public TakeoverTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(TakeoverModes, DecidePromptsStartLineAndInProgressComment) {
  const auto& c = GetParam();
  fake.returns("get_node_from_db_or_list_node_file", own_record("passive"));  // no broker membership steps
  // The first answer goes to the takeover question. A lag of 0 does not exceed the threshold, so
  // no lag question follows.
  fake.answers = {"yes", "yes"};
  fake.returns("get_lag_for_current_node", 0);

  EXPECT_EQ(run({.is_firedrill = c.is_firedrill, .interactive = c.interactive}), std::nullopt);
  EXPECT_EQ(!confirmations().empty(), c.prompts);
  EXPECT_EQ(fake.called("get_lag_for_current_node"), c.prompts);
  EXPECT_TRUE(logged("info", "Started the " + c.word + " operation"));
  // The first update_node is the in-progress comment; a later one writes the final state. Using
  // at(0) makes a missing call fail the test instead of reading past the end.
  EXPECT_EQ(fake.calls("update_node").at(0).args, (Value{{"node_id", "node-self"}, {"comment", c.in_progress}}));
  // The start line comes right before the in-progress comment.
  const auto& before = fake.journal.at(fake.index_of("update_node") - 1);
  // The entry directly in front of the write is examined, so any call placed between the start
  // line and the comment breaks this.
  EXPECT_EQ(before.op, "logger.info");
  EXPECT_EQ(before.args["text"], "Started the " + c.word + " operation");
}

// DrillInteractiveLeftTrue is the telling row: interactive is true, yet no prompt and no lag query
// are expected, so the drill flag outranks the interactive one. GoogleTest needs the names from
// the lambda to be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, TakeoverModes,
    ::testing::Values(ModeCase{"TakeoverInteractive", false, true, true, "takeover", TAKEOVER_IN_PROGRESS_STATE},
                      ModeCase{"TakeoverNonInteractive", false, false, false, "takeover", TAKEOVER_IN_PROGRESS_STATE},
                      ModeCase{"DrillInteractiveLeftTrue", true, true, false, "firedrill", FIREDRILL_IN_PROGRESS_STATE},
                      ModeCase{"DrillNonInteractive", true, false, false, "firedrill", FIREDRILL_IN_PROGRESS_STATE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TakeoverTest, FirstPromptAsksTheTakeoverQuestionWithoutWarning) {
  fake.answers = {"yes"};
  fake.returns("get_lag_for_current_node", 0);

  EXPECT_EQ(run(), std::nullopt);
  auto prompts = confirmations();
  ASSERT_EQ(prompts.size(), 1u);
  // The first question passes an explicit null warning along with its text, whereas the lag
  // question passes a warning and nothing else.
  EXPECT_EQ(prompts[0].args, (Value{{"warning", nullptr}, {"validation_msg", S(MCONSTS_TAKEOVER_YES_NO)}}));
  // Asked only after the standalone configuration was read.
  long standalone_read = -1;
  // index_of would find the first read_config_file, which carries no "conffile" argument. The loop
  // looks for the first read that has one, which is the standalone configuration.
  for (std::size_t i = 0; i < fake.journal.size(); ++i)
    if (fake.journal[i].op == "read_config_file" && fake.journal[i].args.contains("conffile")) {
      standalone_read = static_cast<long>(i);
      break;
    }
  // Without this check a read that never happened would leave -1, and -1 would pass the order
  // comparison below.
  EXPECT_GE(standalone_read, 0);
  EXPECT_LT(standalone_read, fake.index_of("take_yes_no_input"));
}

struct AnswerCase {
  const char* name;
  std::string answer;
  bool goes_on;
};

// Only "yes" in any letter case goes on; nothing is trimmed.
const AnswerCase kConfirmationAnswers[] = {
    {"yes", "yes", true},
    {"YES", "YES", true},
    {"Yes", "Yes", true},
    {"LeadingBlank", " yes", false},
    {"TrailingBlank", "yes ", false},
    {"y", "y", false},
    {"Empty", "", false},
    {"no", "no", false},
    {"NO", "NO", false},
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class TakeoverConfirmation : public TakeoverTest, public ::testing::WithParamInterface<AnswerCase> {};

// Each answer is given to the first question, with a lag of 0 so that no second question can blur
// the result.
TEST_P(TakeoverConfirmation, TakeoverQuestionGoesOnOnlyOnYes) {
  const auto& c = GetParam();
  fake.answers = {c.answer};
  fake.returns("get_lag_for_current_node", 0);

  // Declining returns nullopt just as a finished takeover does, so only the calls and log lines
  // that follow can tell the two apart.
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(fake.called("update_node"), c.goes_on);
  EXPECT_EQ(fake.called("get_lag_for_current_node"), c.goes_on);
  EXPECT_EQ(fake.called("get_other_cluster_nodes"), c.goes_on);
  EXPECT_EQ(logged("info", kStartTakeover), c.goes_on);
  if (!c.goes_on) {
    // Declined: nothing written, nothing logged, no later step.
    EXPECT_EQ(fake.ops().back(), "take_yes_no_input");
    EXPECT_TRUE(fake.logs.empty());
  }
}

// A null lag forces the second question whatever the threshold is. The first answer is a fixed
// "yes", so the answer under test lands on the lag question.
TEST_P(TakeoverConfirmation, LagQuestionGoesOnOnlyOnYes) {
  const auto& c = GetParam();
  fake.answers = {"yes", c.answer};
  fake.returns("get_lag_for_current_node", nullptr);

  EXPECT_EQ(run(), std::nullopt);
  // Both questions are asked in every row, since the tested answer only decides what comes after
  // the second one.
  EXPECT_EQ(confirmations().size(), 2u);
  EXPECT_EQ(fake.called("update_node"), c.goes_on);
  EXPECT_EQ(logged("info", kStartTakeover), c.goes_on);
  if (!c.goes_on) {
    EXPECT_EQ(fake.ops().back(), "take_yes_no_input");
  }
}

// The nine answers run through both tests above, which gives eighteen cases. Names such as "yes"
// and "YES" differ only by letter case.
INSTANTIATE_TEST_SUITE_P(Answers, TakeoverConfirmation, ::testing::ValuesIn(kConfirmationAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// The lag check: when it asks again, with which warning, and whether the
// threshold is read at all.
struct LagCase {
  const char* name;
  // When false, the lag is not queried at all and the operator gets the general lag error as the
  // warning.
  bool db_answers;                     // at the second connection test
  std::optional<Value> lag;            // nothing: the lag query raises
  std::optional<Value> threshold;      // the "allowed_data_lag" setting; nothing: not set
  std::optional<std::string> warning;  // the second prompt's warning; nothing: no second prompt
  // False when no lag value was obtained, since there is nothing to compare with the threshold.
  bool reads_threshold;
};

void PrintTo(const LagCase& c, std::ostream* os) { *os << c.name; }

class TakeoverLag : public TakeoverTest, public ::testing::WithParamInterface<LagCase> {
 protected:
  // The base set-up runs first, so that nothing it prepares can replace the passive record set
  // here.
  void SetUp() override {
    TakeoverTest::SetUp();
    // A passive node has no broker steps: the error lines are the lag check's alone.
    fake.returns("get_node_from_db_or_list_node_file", own_record("passive"));
  }
};

TEST_P(TakeoverLag, DecidesTheSecondPrompt) {
  const auto& c = GetParam();
  fake.answers = {"yes", "yes"};
  // The two queued results are used in order: the first lets admission pass with a live database,
  // the second answers the test made just before the lag query. Swapping them would change the
  // admission path instead of the lag check.
  fake.returns_once("can_connect_to_postgresql", true);
  fake.returns_once("can_connect_to_postgresql", c.db_answers);
  // An empty optional and a null value are different rows: the first makes the query raise, the
  // second makes it return without a lag. Both end in the same warning, but only the raised error
  // is logged.
  if (c.lag)
    fake.returns("get_lag_for_current_node", *c.lag);
  else
    fake.throws("get_lag_for_current_node", "lag query failed");
  if (c.threshold) fake.returns("global_settings", Value{{"CLUSTER", {{"allowed_data_lag", *c.threshold}}}});

  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(fake.calls("can_connect_to_postgresql").at(1).args["pg_config"], fake.current_config[POSTGRES_SECTION]);
  EXPECT_EQ(fake.called("get_lag_for_current_node"), c.db_answers);
  EXPECT_EQ(fake.called("global_settings"), c.reads_threshold);
  auto prompts = confirmations();
  // The size has to be certain before prompts[1] is read.
  ASSERT_EQ(prompts.size(), c.warning ? 2u : 1u);
  if (c.warning) {
    EXPECT_EQ(prompts[1].args, (Value{{"warning", *c.warning}}));  // the warning alone
  }
  // Only a failed query leaves a trace, and only its text.
  EXPECT_EQ(fake.log_texts("error"), c.lag ? std::vector<std::string>{} : std::vector<std::string>{"lag query failed"});
  // Every question is answered with "yes", so no lag result by itself stops the takeover; it only
  // adds a question.
  EXPECT_TRUE(fake.called("update_node"));
}

// One text serves three situations: the query raises, it returns null, or the database does not
// answer.
const std::string kLagError{MCONSTS_TAKEOVER_DATA_LAG_ERROR};

// The comparison is strictly greater: with a threshold of 30, a lag of 30 passes silently, while
// 31 and 30.5 ask again. The threshold may be text, even with blanks around it, so " 30 " still
// counts as 30. The last three rows set a threshold but expect it to stay unread.
INSTANTIATE_TEST_SUITE_P(
    Table, TakeoverLag,
    ::testing::Values(LagCase{"ZeroAgainstDefault", true, Value(0), std::nullopt, std::nullopt, true},
                      LagCase{"AtThreshold", true, Value(30), Value(30), std::nullopt, true},
                      LagCase{"OneAboveThreshold", true, Value(31), Value(30),
                              format_message(MCONSTS_TAKEOVER_DATA_LAG_YES_NO, 31), true},
                      LagCase{"FractionAbove", true, Value(30.5), Value(30),
                              format_message(MCONSTS_TAKEOVER_DATA_LAG_YES_NO, 30.5), true},
                      LagCase{"ThresholdAsTextAtIt", true, Value(30), Value("30"), std::nullopt, true},
                      LagCase{"ThresholdAsTextWithBlanksAbove", true, Value(31), Value(" 30 "),
                              format_message(MCONSTS_TAKEOVER_DATA_LAG_YES_NO, 31), true},
                      LagCase{"AbsentLag", true, Value(nullptr), Value(30), kLagError, false},
                      LagCase{"QueryRaises", true, std::nullopt, Value(30), kLagError, false},
                      LagCase{"DatabaseNotAnswering", false, Value(0), Value(30), kLagError, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TakeoverTest, DefaultThresholdComesFromTheConstantWhenTheSettingIsMissing) {
  // Setting the constant to 10 ties the outcome to it: a lag of 11 must ask and a lag of 10 must
  // not.
  fake.consts.ALLOWED_DATA_LAG = 10;
  const std::pair<Value, Value> settings_and_lag[] = {
      {Value::object(), Value(11)},                      // no "CLUSTER" section
      {Value{{"CLUSTER", Value::object()}}, Value(11)},  // section without the key
  };
  for (const auto& [settings, lag] : settings_and_lag) {
    SCOPED_TRACE(settings.dump());
    fake.journal.clear();
    // The "no" ends each round at the lag question. Answers and journal are renewed per round so
    // that counts do not add up across runs.
    fake.answers = {"yes", "no"};
    fake.returns("global_settings", settings);
    fake.returns("get_lag_for_current_node", lag);

    EXPECT_EQ(run(), std::nullopt);
    auto prompts = confirmations();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[1].args["warning"], format_message(MCONSTS_TAKEOVER_DATA_LAG_YES_NO, 11));
  }
  // The settings of the last round still apply, a "CLUSTER" section without the key, so the
  // default of 10 is compared with a lag equal to it.
  fake.journal.clear();
  fake.answers = {"yes"};
  fake.returns("get_lag_for_current_node", 10);
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_EQ(confirmations().size(), 1u);
}

// An unusable threshold is not treated like a failed lag query: the ValueError leaves run() and no
// second question is asked. As the check precedes the start line, the node table stays unwritten.
TEST_F(TakeoverTest, ThresholdThatIsNoNumberEndsTheTakeoverBeforeAnyWrite) {
  fake.answers = {"yes", "yes"};
  fake.returns("get_lag_for_current_node", 5);
  fake.returns("global_settings", Value{{"CLUSTER", {{"allowed_data_lag", "thirty"}}}});

  EXPECT_THROW(run(), ValueError);
  EXPECT_EQ(confirmations().size(), 1u);
  EXPECT_FALSE(fake.called("update_node"));
  EXPECT_FALSE(logged("info", kStartTakeover));
}

// The guard that turns a raised lag query into a second question must not swallow a process end.
// The exit code comes back after one prompt only.
TEST_F(TakeoverTest, ExitInsideTheLagQueryIsNotCaught) {
  fake.answers = {"yes", "yes"};
  fake.exits("get_lag_for_current_node", 1);

  EXPECT_EQ(run(), 1);
  EXPECT_EQ(confirmations().size(), 1u);
  EXPECT_FALSE(fake.called("update_node"));
}

// The list from the file must reach both users of the node list, the slot creation and the later
// re-join, unchanged. Neither a warning nor an error is logged for the switch.
TEST_F(TakeoverTest, UnreadableNodeTableFallsBackToTheNodeListFileSilently) {
  Value from_file = Value::array({{{"nodeId", "node-9"}, {"nodeName", "node9"}, {"status", "passive"}}});
  fake.throws<DBAPIError>("get_other_cluster_nodes", "node table unreachable");
  fake.returns("get_other_nodes_from_list_nodes_json", from_file);

  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  EXPECT_EQ(fake.args_of("create_other_nodes_slot")["other_nodes"], from_file);
  EXPECT_EQ(fake.args_of("run_joincluster_api_on_other_cluster_nodes")["other_nodes"], from_file);
  EXPECT_TRUE(fake.log_texts("warning").empty());
  EXPECT_TRUE(fake.log_texts("error").empty());
}

// With both sources failing there is no further fallback. The list is fetched before the
// in-progress comment, so the error leaves no write behind.
TEST_F(TakeoverTest, FailingNodeListFilePassesToTheCaller) {
  fake.throws("get_other_cluster_nodes");
  fake.throws("get_other_nodes_from_list_nodes_json", "no node list file");

  EXPECT_THROW(run({.interactive = false}), PlatformError);
  EXPECT_FALSE(fake.called("update_node"));
}

// Exists to show that the guard around the in-progress comment matches by base class and not by
// exact type. The inherited constructors let the fake build it from a message.
class DerivedDatabaseError : public DBAPIError {
 public:
  using DBAPIError::DBAPIError;
};

TEST_F(TakeoverTest, InProgressCommentFailingWithADatabaseErrorWarnsAndGoesOn) {
  // Only the first update_node fails, so the final write of the same name can succeed and the
  // takeover can finish.
  fake.throws_once<DBAPIError>("update_node", "connection refused");

  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  EXPECT_EQ(fake.log_texts("warning"), std::vector<std::string>{format_message(mconsts_115, "node1")});
  EXPECT_TRUE(fake.called("promote_as_master"));
  EXPECT_EQ(fake.count("update_node"), 2u);  // the in-progress comment, then the final write
}

TEST_F(TakeoverTest, InProgressCommentGuardAlsoTakesDerivedDatabaseErrors) {
  fake.throws_once<DerivedDatabaseError>("update_node", "connection refused");

  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  EXPECT_EQ(fake.log_texts("warning"), std::vector<std::string>{format_message(mconsts_115, "node1")});
  EXPECT_TRUE(fake.called("promote_as_master"));
}

// The guard covers database errors alone. The start line is logged before the write, so it remains
// in the log even though this takeover stops before promotion.
TEST_F(TakeoverTest, InProgressCommentFailingOtherwiseEndsTheTakeoverAfterTheStartLine) {
  fake.throws_once<PlatformError>("update_node", "disk full");

  EXPECT_THROW(run({.interactive = false}), PlatformError);
  EXPECT_TRUE(logged("info", kStartTakeover));
  EXPECT_TRUE(fake.log_texts("warning").empty());
  EXPECT_FALSE(fake.called("promote_as_master"));
  EXPECT_FALSE(fake.called("enable_service"));
}

}  // namespace
}  // namespace ha::testing
