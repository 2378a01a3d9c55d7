// vqadm ha leave on the fake platform.
#include <gtest/gtest.h>

#include "tests/support/vqadm_fixture.h"

namespace ha::testing {
namespace {

class VqadmHaLeave : public VqadmTest {
 protected:
  void SetUp() override {
    VqadmTest::SetUp();
    fake.current_config = sample_config("node1");
    fake.returns("get_cluster_nodes",
                 Value::array({Value{{"nodeId", "node-primary"}}, Value{{"nodeId", "node-self"}}}));
    fake.returns("get_cluster_node", Value::array({Value{{"nodeId", "node-self"}}}));
  }
};

TEST_F(VqadmHaLeave, AsksByDefault) {
  fake.answers = {"no"};
  EXPECT_EQ(run({"ha", "leave"}), 0);
  EXPECT_TRUE(fake.called("take_yes_no_input"));
  EXPECT_FALSE(fake.called("update_current_config"));
}

TEST_F(VqadmHaLeave, LeavesWithoutAskingWhenToldNotTo) {
  fake.answers = {"no"};
  EXPECT_EQ(run({"ha", "leave", "--no-interaction"}), 0);
  EXPECT_FALSE(fake.called("take_yes_no_input"));
  EXPECT_TRUE(fake.called("update_current_config"));
  EXPECT_EQ(err.str(), "");
}

TEST_F(VqadmHaLeave, ARefusalBecomesTheExitStatus) {
  fake.returns("get_cluster_nodes", Value());
  EXPECT_EQ(run({"ha", "leave", "--no-interaction"}), 1);
  EXPECT_EQ(fake.console_texts("error"), (std::vector<std::string>{std::string(mconsts_89)}));
}

TEST_F(VqadmHaLeave, AnErrorIsOneLine) {
  fake.throws<DBAPIError>("get_node_from_db_or_list_node_file", "connection refused");
  EXPECT_EQ(run({"ha", "leave", "--no-interaction"}), 1);
  EXPECT_EQ(err.str(), "vqadm: error: connection refused\n");
}

TEST_F(VqadmHaLeave, RefusesUnknownOptions) {
  EXPECT_NE(run({"ha", "leave", "--yes"}), 0);
  EXPECT_TRUE(fake.journal.empty());
}

}  // namespace
}  // namespace ha::testing
