// vqadm ha suspend, resume and forget-node on the fake platform.
#include <gtest/gtest.h>

#include "tests/support/vqadm_fixture.h"

namespace ha::testing {
namespace {

class VqadmHaMembership : public VqadmTest {
 protected:
  void SetUp() override {
    VqadmTest::SetUp();
    fake.current_config = sample_config("node1");
  }
  void as_primary_with_node3(const Value& status = "active") {
    fake.returns("is_primary", true);
    fake.returns("get_cluster_node",
                 Value::array({Value{{"nodeId", "n3"}, {"nodeName", "node3"}, {"status", status}}}));
  }
};

TEST_F(VqadmHaMembership, SuspendAsksByDefault) {
  fake.answers = {"no"};
  EXPECT_EQ(run({"ha", "suspend"}), 0);
  EXPECT_EQ(fake.args_of("take_yes_no_input")["validation_msg"], "Do you want to suspend the cluster? (yes/no):");
  EXPECT_FALSE(fake.called("save_current_node_details_for_suspend_cluster"));
}

TEST_F(VqadmHaMembership, SuspendWithoutInteractionSavesAndLeaves) {
  fake.answers = {"no"};
  EXPECT_EQ(run({"ha", "suspend", "--no-interaction"}), 0);
  EXPECT_FALSE(fake.called("take_yes_no_input"));
  EXPECT_TRUE(fake.called("save_current_node_details_for_suspend_cluster"));
  EXPECT_TRUE(fake.called("update_current_config"));
  EXPECT_EQ(err.str(), "");
}

TEST_F(VqadmHaMembership, SuspendOnThePrimaryExitsWithOne) {
  fake.returns("is_primary", true);
  EXPECT_EQ(run({"ha", "suspend"}), 1);
  EXPECT_EQ(fake.console_texts("note"), (std::vector<std::string>{std::string(MSG_SUSPEND_CLUSTER_NOT_ALLOWED)}));
}

TEST_F(VqadmHaMembership, ResumeAsksByDefault) {
  fake.answers = {""};
  EXPECT_EQ(run({"ha", "resume"}), 0);
  EXPECT_EQ(fake.args_of("take_yes_no_input")["validation_msg"], "Do you want to resume the cluster? (yes/no):");
  EXPECT_FALSE(fake.called("get_current_node_details_for_suspend_cluster"));
}

TEST_F(VqadmHaMembership, ResumeWithoutInteractionReadsTheBackup) {
  // Nothing saved: the refusal prints an error and the command ends normally.
  EXPECT_EQ(run({"ha", "resume", "--no-interaction"}), 0);
  EXPECT_FALSE(fake.called("take_yes_no_input"));
  EXPECT_EQ(fake.console_texts("error"), (std::vector<std::string>{std::string(MSG_RESUME_CLUSTER_NOT_ALLOWED)}));
}

TEST_F(VqadmHaMembership, ForgetNodeExitStatusFollowsTheOperation) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> script;
    int status;
    bool removed;
  } cases[] = {
      {"removed",
       {"ha", "forget-node", "--node-id", "n3", "--no-interaction"},
       [&] { as_primary_with_node3(); },
       0,
       true},
      {"declined",
       {"ha", "forget-node", "--node-id", "n3"},
       [&] {
         as_primary_with_node3();
         fake.answers = {"No"};
       },
       0,
       false},
      {"confirmed",
       {"ha", "forget-node", "--node-id", "n3"},
       [&] {
         as_primary_with_node3();
         fake.answers = {"yes"};
       },
       0,
       true},
      {"not the primary",
       {"ha", "forget-node", "--node-id", "n3", "--no-interaction"},
       [&] { fake.returns("is_primary", false); },
       1,
       false},
      {"its own id",
       {"ha", "forget-node", "--node-id", "node-self", "--no-interaction"},
       [&] { as_primary_with_node3(); },
       1,
       false},
      {"an unknown id",
       {"ha", "forget-node", "--node-id", "n9", "--no-interaction"},
       [&] {
         fake.returns("is_primary", true);
         fake.returns("get_cluster_node", Value::array());
       },
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.journal.clear();
    fake.answers.clear();
    c.script();
    EXPECT_EQ(run(c.args), c.status);
    EXPECT_EQ(fake.called("remove_cluster_node"), c.removed);
  }
}

TEST_F(VqadmHaMembership, ForgetNodePassesTheIdAsTextAndAsksByDefault) {
  as_primary_with_node3("passive");
  fake.answers = {"yes"};
  EXPECT_EQ(run({"ha", "forget-node", "--node-id", "n3"}), 0);
  EXPECT_EQ(fake.args_of("get_cluster_node")["node_id"], "n3");
  EXPECT_EQ(fake.args_of("take_yes_no_input"), (Value{{"warning", MSG_WARN_NODE_REMOVAL}}));
  EXPECT_EQ(fake.args_of("remove_cluster_node")["nodeId"], "n3");
}

TEST_F(VqadmHaMembership, ForgetNodeAnErrorIsOneLine) {
  as_primary_with_node3();
  fake.throws<DBAPIError>("remove_cluster_node", "connection refused");
  EXPECT_EQ(run({"ha", "forget-node", "--node-id", "n3", "--no-interaction"}), 1);
  EXPECT_EQ(err.str(), "vqadm: error: connection refused\n");
  EXPECT_FALSE(fake.called("stop_all_zelvo_services"));
}

TEST_F(VqadmHaMembership, ForgetNodeNeedsAnId) {
  EXPECT_NE(run({"ha", "forget-node"}), 0);
  EXPECT_NE(run({"ha", "forget-node", "--node-id"}), 0);
  EXPECT_NE(run({"ha", "suspend", "--yes"}), 0);
  EXPECT_TRUE(fake.journal.empty());
}

}  // namespace
}  // namespace ha::testing
