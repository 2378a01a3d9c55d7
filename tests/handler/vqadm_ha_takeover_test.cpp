// vqadm ha takeover on the fake platform.
#include <sstream>

#include "tests/handler/takeover_fixture.h"
#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"

namespace ha::testing {
namespace {

class VqadmHaTakeover : public TakeoverTest {
 protected:
  void SetUp() override {
    TakeoverTest::SetUp();
    vqadm::set_platform_provider([this]() -> Platform& { return fake.platform(); });
  }
  void TearDown() override {
    vqadm::set_platform_provider(nullptr);
    TakeoverTest::TearDown();
  }
  int vqadm_run(const std::vector<std::string>& args) { return vqadm::main_with(args, out, err); }

  std::ostringstream out, err;
};

TEST_F(VqadmHaTakeover, AsksByDefault) {
  fake.answers = {"no"};

  EXPECT_EQ(vqadm_run({"ha", "takeover"}), 0);
  EXPECT_EQ(fake.args_of("take_yes_no_input")["validation_msg"], S(MCONSTS_TAKEOVER_YES_NO));
  EXPECT_FALSE(fake.called("update_node"));
  EXPECT_EQ(err.str(), "");
}

TEST_F(VqadmHaTakeover, InteractiveTakeoverAsksTheOperatorAllThreeQuestions) {
  fake.answers = {"yes", "yes", "no"};
  fake.returns("get_lag_for_current_node", 99);

  EXPECT_EQ(vqadm_run({"ha", "takeover"}), 0);
  EXPECT_EQ(fake.count("take_yes_no_input"), 3u);
  EXPECT_TRUE(fake.called("promote_as_master"));
  EXPECT_FALSE(fake.called("run_joincluster_api_on_other_cluster_nodes"));  // the operator said no
}

TEST_F(VqadmHaTakeover, NoInteractionAsksNothingAndRejoinsTheOtherNodes) {
  EXPECT_EQ(vqadm_run({"ha", "takeover", "--no-interaction"}), 0);
  EXPECT_FALSE(fake.called("take_yes_no_input"));
  EXPECT_FALSE(fake.called("get_lag_for_current_node"));
  EXPECT_EQ(fake.args_of("run_joincluster_api_on_other_cluster_nodes")["interactive"], false);
  EXPECT_EQ(fake.args_of("check_postgres_connection"), (Value{{"pg_config", fake.current_config[POSTGRES_SECTION]},
                                                              {"node_type", "current"},
                                                              {"connect_from_localhost", true}}));
}

TEST_F(VqadmHaTakeover, RefusalOnAWorkingPrimaryExitsWithOne) {
  fake.returns("is_primary", true);

  EXPECT_EQ(vqadm_run({"ha", "takeover", "--no-interaction"}), 1);
  EXPECT_EQ(fake.console_texts("error"), std::vector<std::string>{S(mconsts_85)});
  EXPECT_EQ(err.str(), "");
}

TEST_F(VqadmHaTakeover, DatabaseNotAnsweringExitsWithOneAndTheCheckMessage) {
  fake.returns("check_postgres_connection", Value::array({false, "The local database does not answer."}));

  EXPECT_EQ(vqadm_run({"ha", "takeover", "--no-interaction"}), 1);
  EXPECT_EQ(fake.console_texts("error"), std::vector<std::string>{"The local database does not answer."});
  EXPECT_FALSE(fake.called("update_node"));
}

TEST_F(VqadmHaTakeover, PlatformErrorIsOneLineAndExitStatusOne) {
  fake.throws("promote_as_master", "pg_ctl promote failed");

  EXPECT_EQ(vqadm_run({"ha", "takeover", "--no-interaction"}), 1);
  EXPECT_EQ(err.str(), "vqadm: error: pg_ctl promote failed\n");
}

TEST_F(VqadmHaTakeover, UnknownOptionIsRefusedBeforeAnythingRuns) {
  EXPECT_NE(vqadm_run({"ha", "takeover", "--firedrill"}), 0);
  EXPECT_TRUE(fake.journal.empty());
}

}  // namespace
}  // namespace ha::testing
