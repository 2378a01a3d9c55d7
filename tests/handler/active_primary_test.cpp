// Making the node the active primary, through the handler and through vqadm.
#include <gtest/gtest.h>

#include "tests/support/vqadm_fixture.h"

namespace ha::testing {
namespace {

// Runs configure_as_active_primary against a fake platform, first directly and then through the
// vqadm make-primary command. Canned replies supply the recorded primaries and the node's role,
// and the tests read back the journal of operations, the console lines and the exit status. This
// helper builds the get_cluster_nodes reply in the order of the ids given. An empty array is a
// table that was read and holds no active primary, while an absent Value is a failed read, and the
// two lead to opposite results.
Value records(const std::vector<std::string>& ids) {
  Value out = Value::array();
  for (const auto& id : ids) out.push_back({{"nodeId", id}, {"nodeName", "name-" + id}, {"status", "active"}});
  return out;
}

// The operations that follow the role checks when the node may become primary. They are appended
// only to cases that expect no exit, so a refusal that went on to register the node would fail the
// comparison.
const std::vector<std::string> kRegistration = {"logger.info", "add_or_update_node", "enable_and_start_service",
                                                "share_keys", "logger.info"};

// The recorded primaries are checked before the role, and is_passive is asked only after
// is_secondary says no. The error names the first record. The status is 0 only when this node is
// the single record: {node-self} gives 0, but {node-self, node-2} gives 1.
TEST_F(HandlerTest, ActivePrimaryFollowsTheRecordedPrimariesAndTheRole) {
  struct Case {
    const char* what;
    std::vector<std::string> primaries;
    bool secondary, passive;
    std::optional<int> exit;
    std::vector<std::string> errors;
    std::vector<std::string> ops;
  } cases[] = {
      {"none", {}, false, false, std::nullopt, {}, {"get_cluster_nodes", "is_secondary", "is_passive"}},
      {"self only",
       {"node-self"},
       false,
       false,
       0,
       {format_message(mconsts_79, "node-self")},
       {"get_cluster_nodes", "print_error"}},
      {"another",
       {"node-2"},
       false,
       false,
       1,
       {format_message(mconsts_79, "node-2")},
       {"get_cluster_nodes", "print_error"}},
      {"two, self first",
       {"node-self", "node-2"},
       false,
       false,
       1,
       {format_message(mconsts_79, "node-self")},
       {"get_cluster_nodes", "print_error"}},
      {"two, self second",
       {"node-2", "node-self"},
       false,
       false,
       1,
       {format_message(mconsts_79, "node-2")},
       {"get_cluster_nodes", "print_error"}},
      {"a recorded primary wins over the role",
       {"node-2"},
       true,
       true,
       1,
       {format_message(mconsts_79, "node-2")},
       {"get_cluster_nodes", "print_error"}},
      {"secondary", {}, true, false, 1, {S(mconsts_80)}, {"get_cluster_nodes", "is_secondary", "print_error"}},
      {"passive",
       {},
       false,
       true,
       1,
       {S(mconsts_80)},
       {"get_cluster_nodes", "is_secondary", "is_passive", "print_error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole journal is compared below and the first get_cluster_nodes call is inspected, so
    // entries from the previous case must go.
    fake.journal.clear();
    fake.console_lines.clear();
    fake.returns("get_cluster_nodes", records(c.primaries));
    fake.returns("is_secondary", c.secondary);
    fake.returns("is_passive", c.passive);

    EXPECT_EQ(exit_of([&] { handler_.configure_as_active_primary("node-a"); }), c.exit);

    std::vector<std::string> ops = c.ops;
    // For "none" this makes eight operations: three checks and five registration steps.
    if (!c.exit) ops.insert(ops.end(), kRegistration.begin(), kRegistration.end());
    EXPECT_EQ(fake.ops(), ops) << fake.dump();
    EXPECT_EQ(fake.console_texts("error"), c.errors);
    EXPECT_EQ(fake.calls("get_cluster_nodes")[0].args, (Value{{"is_active", true}, {"is_primary", true}}));
  }
}

TEST_F(HandlerTest, ActivePrimaryRegistersTheNodeThenStartsTheServiceThenSharesTheKeys) {
  fake.returns("get_cluster_nodes", Value::array());
  handler_.configure_as_active_primary("node a");
  EXPECT_EQ(fake.args_of("add_or_update_node"),
            (Value{{"node_name", "node a"}, {"role", "primary"}, {"status", "active"}, {"comment", "primary server"}}));
  EXPECT_EQ(fake.args_of("enable_and_start_service")["name"], fake.consts.HA_SERVICE);
  EXPECT_EQ(fake.log_texts("info"), (std::vector<std::string>{S(mconsts_18), S(mconsts_19)}));
}

// Here the handler throws before asking for the role, because a failed read must not pass for "no
// primary recorded".
TEST_F(HandlerTest, ActivePrimaryRefusesToDecideOnAFailedNodeTableRead) {
  fake.returns("get_cluster_nodes", Value());  // the table could not be read
  EXPECT_THROW(handler_.configure_as_active_primary("node-a"), std::runtime_error);
  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"get_cluster_nodes"}));
  EXPECT_TRUE(fake.console_lines.empty());
}

using MakePrimaryCommand = VqadmTest;

TEST_F(MakePrimaryCommand, RegistersTheNamedNodeAndReturnsTheOperationsStatus) {
  fake.returns("get_cluster_nodes", Value::array());
  EXPECT_EQ(run({"ha", "make-primary", "--name", "node-a"}), 0);
  EXPECT_EQ(fake.args_of("add_or_update_node")["node_name"], "node-a");

  fake.returns("get_cluster_nodes", records({"node-self"}));
  EXPECT_EQ(run({"ha", "make-primary", "--name", "node-a"}), 0);
  fake.returns("get_cluster_nodes", records({"node-2"}));
  EXPECT_EQ(run({"ha", "make-primary", "--name", "node-a"}), 1);
  // Three runs have taken place, but only the first found no primary, so one registration is
  // expected.
  EXPECT_EQ(fake.count("add_or_update_node"), 1u);

  // Through the command, the handler's exception becomes status 1 and a message on the error
  // stream.
  fake.returns("get_cluster_nodes", Value());
  EXPECT_EQ(run({"ha", "make-primary", "--name", "node-a"}), 1);
  EXPECT_EQ(err.str(), "vqadm: error: could not read the active primaries from the node table\n");
}

// The missing option is rejected before the node table is read.
TEST_F(MakePrimaryCommand, NeedsAName) {
  EXPECT_NE(run({"ha", "make-primary"}), 0);
  EXPECT_FALSE(fake.called("get_cluster_nodes"));
}

}  // namespace
}  // namespace ha::testing
