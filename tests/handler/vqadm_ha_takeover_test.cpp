// vqadm ha takeover on the fake platform.
#include "tests/handler/takeover_fixture.h"
#include "tests/support/vqadm_fixture.h"

namespace ha::testing {
namespace {

// run(args) is vqadm's here: it hides the takeover fixture's run(options).
using VqadmHaTakeover = VqadmOn<TakeoverTest>;

TEST_F(VqadmHaTakeover, AsksByDefault) {
  fake.answers = {"no"};

  EXPECT_EQ(run({"ha", "takeover"}), 0);
  EXPECT_EQ(fake.args_of("take_yes_no_input")["validation_msg"], S(MCONSTS_TAKEOVER_YES_NO));
  EXPECT_FALSE(fake.called("update_node"));
  EXPECT_EQ(err.str(), "");
}

TEST_F(VqadmHaTakeover, InteractiveTakeoverAsksTheOperatorAllThreeQuestions) {
  fake.answers = {"yes", "yes", "no"};
  fake.returns("get_lag_for_current_node", 99);

  EXPECT_EQ(run({"ha", "takeover"}), 0);
  EXPECT_EQ(fake.count("take_yes_no_input"), 3u);
  EXPECT_TRUE(fake.called("promote_as_master"));
  EXPECT_FALSE(fake.called("run_joincluster_api_on_other_cluster_nodes"));  // the operator said no
}

TEST_F(VqadmHaTakeover, NoInteractionAsksNothingAndRejoinsTheOtherNodes) {
  EXPECT_EQ(run({"ha", "takeover", "--no-interaction"}), 0);
  EXPECT_FALSE(fake.called("take_yes_no_input"));
  EXPECT_FALSE(fake.called("get_lag_for_current_node"));
  EXPECT_EQ(fake.args_of("run_joincluster_api_on_other_cluster_nodes")["interactive"], false);
  EXPECT_EQ(fake.args_of("check_postgres_connection"), (Value{{"pg_config", fake.current_config[POSTGRES_SECTION]},
                                                              {"node_type", "current"},
                                                              {"connect_from_localhost", true}}));
}

TEST_F(VqadmHaTakeover, RefusalOnAWorkingPrimaryExitsWithOne) {
  fake.returns("is_primary", true);

  EXPECT_EQ(run({"ha", "takeover", "--no-interaction"}), 1);
  EXPECT_EQ(fake.console_texts("error"), std::vector<std::string>{S(mconsts_85)});
  EXPECT_EQ(err.str(), "");
}

TEST_F(VqadmHaTakeover, DatabaseNotAnsweringExitsWithOneAndTheCheckMessage) {
  fake.returns("check_postgres_connection", Value::array({false, "The local database does not answer."}));

  EXPECT_EQ(run({"ha", "takeover", "--no-interaction"}), 1);
  EXPECT_EQ(fake.console_texts("error"), std::vector<std::string>{"The local database does not answer."});
  EXPECT_FALSE(fake.called("update_node"));
}

TEST_F(VqadmHaTakeover, PlatformErrorIsOneLineAndExitStatusOne) {
  fake.throws("promote_as_master", "pg_ctl promote failed");

  EXPECT_EQ(run({"ha", "takeover", "--no-interaction"}), 1);
  EXPECT_EQ(err.str(), "vqadm: error: pg_ctl promote failed\n");
}

TEST_F(VqadmHaTakeover, UnknownOptionIsRefusedBeforeAnythingRuns) {
  EXPECT_NE(run({"ha", "takeover", "--firedrill"}), 0);
  EXPECT_TRUE(fake.journal.empty());
}

}  // namespace
}  // namespace ha::testing
