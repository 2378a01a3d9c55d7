// forgetnode on the fake platform: the refusals, the confirmation, and the
// removal of another node's slot, connections, row and broker membership.
#include <gtest/gtest.h>

#include "tests/support/handler_fixture.h"

namespace ha::testing {
namespace {

using Ops = std::vector<std::string>;

// Builds the row that get_cluster_node hands back. An absent name or status leaves its key out
// instead of storing null, so a missing field can be told from an empty one: node3(Value(),
// "active") has an id, metadata and a status but no nodeName.
Value node3(const Value& name = "node3", const Value& status = "active") {
  Value record{{"nodeId", "node-3"}, {"nodeMetadata", {{"slot_name", "slot_node3"}}}};
  if (!is_absent(name)) record["nodeName"] = name;
  if (!is_absent(status)) record["status"] = status;
  return record;
}

// As set up here, a forget of node-3 goes all the way through: this node is the primary, the
// lookup finds one active row and a slot name is known. A test overrides just the answer it is
// about.
class ForgetNode : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    fake.current_config = sample_config("localhost");
    fake.returns("is_primary", true);
    fake.returns("get_cluster_node", Value::array({node3()}));
    fake.returns("get_slot_name", "slot_node3");
  }

  // The result, or the exit status the operation ended the process with.
  struct Outcome {
    std::optional<bool> result;
    std::optional<int> exit;
  };
  // exit_of gives the status of a process exit, or nothing when the call returned. An exit skips
  // the assignment to result, so one of the two fields is set and the other stays empty: a refusal
  // gives exit 1 and no result, a finished removal gives true and no exit. Other errors pass
  // through to the caller, which the failing-step test relies on.
  Outcome forget(const Value& node_id, bool interactive) {
    Outcome o;
    o.exit = exit_of([&] { o.result = handler_.forgetnode(node_id, interactive); });
    return o;
  }
  // Log calls are left out, so the exact sequences compared below pin lookups, prompts and
  // effects, and a changed log line does not break them.
  Ops steps() const { return fake.ops_without_logs(); }
  // The broker forget goes out as vqadm's command, one argument per word.
  static Value forget_argv(const std::string& mq_name) {
    return strings({"vqadm", "mq", "forget-node", "--nodename", mq_name, "--no-interaction"});
  }
};

// The cases overlap on purpose to fix the order of the checks. A secondary asked about its own id
// gets the primary-only note, so that check comes first; the own-id check then comes ahead of the
// table lookup. Both modes run, because a refusal must come before the prompt too.
TEST_F(ForgetNode, RefusalsComeInOrderAndChangeNothing) {
  struct Case {
    const char* what;
    bool primary;
    Value node_id;
    Value rows;
    std::string_view note;
    Ops expected;
  } cases[] = {
      {"on a secondary or passive node",
       false,
       "node-3",
       Value::array({node3()}),
       MSG_FORGET_NODE_NOT_APPLICABLE,
       {"is_primary", "print_note"}},
      {"a secondary asked about itself",
       false,
       "node-self",
       Value::array({node3()}),
       MSG_FORGET_NODE_NOT_APPLICABLE,
       {"is_primary", "print_note"}},
      // Before any lookup: the table is not read, whether it lists this node or not.
      {"this node's own id",
       true,
       "node-self",
       Value::array({node3()}),
       MSG_FORGET_SELF_NOT_APPLICABLE,
       {"is_primary", "print_note"}},
      {"an unknown id",
       true,
       "node-9",
       Value::array(),
       MSG_NODE_WITH_ID_NOT_FOUND,
       {"is_primary", "get_cluster_node", "print_note"}},
  };
  for (const auto& c : cases) {
    for (bool interactive : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (interactive ? ", interactive" : ""));
      // One fake serves all the passes, so steps and console lines of the pass before have to go,
      // or the exact comparisons would see them.
      fake.clear_captures();
      fake.returns("is_primary", c.primary);
      fake.returns("get_cluster_node", c.rows);
      // With an answer waiting, a prompt placed ahead of a refusal would show up in steps() as
      // take_yes_no_input and fail the comparison.
      fake.answers = {"yes"};
      const Outcome o = forget(c.node_id, interactive);
      EXPECT_EQ(o.exit, 1);
      EXPECT_EQ(steps(), c.expected) << "no prompt, nothing changed";
      EXPECT_EQ(fake.console_texts("note"), (std::vector<std::string>{std::string(c.note)}));
    }
  }
}

// The row keeps the slot name under nodeMetadata, and the record goes on to get_slot_name, so the
// lookup has to ask for the metadata. The whole argument object is compared, so an additional
// argument fails as well.
TEST_F(ForgetNode, TheNodeIsLookedUpWithItsMetadata) {
  EXPECT_EQ(forget("node-3", false).result, true);
  EXPECT_EQ(fake.args_of("get_cluster_node"), (Value{{"node_id", "node-3"}, {"fetchMetadata", true}}));
}

// Declining takes the whole word no, in upper or lower case. Everything else in the table removes
// the node, including n, nope and the empty answer, so pressing Enter at the prompt goes ahead.
TEST_F(ForgetNode, OnlyNoInAnyCaseDeclines) {
  struct Case {
    const char* answer;
    bool removes;
  } cases[] = {
      {"", true},    {"y", true},   {"n", true},   {"N", true},   {"no", false},
      {"NO", false}, {"No", false}, {"YES", true}, {"yes", true}, {"nope", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("answer '") + c.answer + "'");
    fake.clear_captures();
    fake.answers = {c.answer};
    const Outcome o = forget("node-3", true);
    // Declining is an ordinary return with false, unlike the refusals, which end the process with
    // status 1.
    EXPECT_EQ(o.exit, std::nullopt);
    // The warning is the one argument: no question text of its own.
    EXPECT_EQ(fake.args_of("take_yes_no_input"), (Value{{"warning", MSG_WARN_NODE_REMOVAL}}));
    if (c.removes) {
      EXPECT_EQ(o.result, true);
      EXPECT_TRUE(fake.called("remove_cluster_node"));
    } else {
      EXPECT_EQ(o.result, false) << "declined";
      // The run stops before read_config_file, so neither the slot nor the row has been touched.
      EXPECT_EQ(steps(), (Ops{"is_primary", "get_cluster_node", "take_yes_no_input"}));
    }
  }
}

// Pins the complete order of a removal. The slot goes before the row, the broker command comes
// after the row is removed, and the services are stopped only after all of that, then started
// again.
TEST_F(ForgetNode, RemovesSlotConnectionsRowAndBrokerMembershipThenRestartsServices) {
  fake.answers = {"no"};  // not asked
  const Outcome o = forget("node-3", false);
  EXPECT_EQ(o.result, true);
  EXPECT_EQ(steps(), (Ops{"is_primary", "get_cluster_node", "read_config_file", "get_slot_name", "delete_slot",
                          "block_node_connection", "remove_cluster_node", "execute_cmd", "stop_all_zelvo_services",
                          "start_all_zelvo_services"}));
  // The slot name is asked for with the fetched record itself, not with the node id.
  EXPECT_EQ(fake.args_of("get_slot_name")["record"], node3());
  // Dropped in this primary's database, as its own configuration names it.
  EXPECT_EQ(fake.args_of("delete_slot"),
            (Value{{"pg_config", fake.current_config[POSTGRES_SECTION]}, {"slot_name", "slot_node3"}}));
  // Three identifiers are in play: connections are blocked by the node name (node3), the row is
  // removed by the node id (node-3), and the broker is addressed as rabbit@ plus the node name.
  EXPECT_EQ(fake.args_of("block_node_connection")["node_name"], "node3");
  EXPECT_EQ(fake.args_of("remove_cluster_node")["nodeId"], "node-3");
  EXPECT_EQ(fake.args_of("execute_cmd")["argv"], forget_argv("rabbit@node3"));
}

// Two independent decisions are taken from the record. Blocking needs a name that is present and
// not empty. The broker forget is skipped only for the exact status passive: Passive with a
// capital, or no status at all, still sends it. A nameless active node therefore has nothing
// blocked but does get a broker command.
TEST_F(ForgetNode, TheRecordDecidesConnectionBlockingAndTheBrokerForget) {
  struct Case {
    const char* what;
    Value name;
    Value status;
    bool blocks;
    std::optional<std::string> forgets;  // the broker name, or no forget
  } cases[] = {
      {"an active node", "node3", "active", true, "rabbit@node3"},
      {"a passive node", "node3", "passive", true, std::nullopt},
      {"a record without a status", "node3", Value(), true, "rabbit@node3"},
      {"a status in other letters", "Node3", "Passive", true, "rabbit@Node3"},
      // The absent name has the text form "None".
      {"an active node without a name", Value(), "active", false, "rabbit@None"},
      {"a passive node without a name", Value(), "passive", false, std::nullopt},
      {"an empty name", "", "active", false, "rabbit@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    fake.returns("get_cluster_node", Value::array({node3(c.name, c.status)}));
    EXPECT_EQ(forget("node-3", false).result, true);
    EXPECT_EQ(fake.called("block_node_connection"), c.blocks);
    if (c.forgets) {
      EXPECT_EQ(fake.args_of("execute_cmd")["argv"], forget_argv(*c.forgets));
    } else {
      EXPECT_FALSE(fake.called("execute_cmd"));
    }
    // Slot and row go for every node, and the services are restarted.
    EXPECT_TRUE(fake.called("delete_slot"));
    EXPECT_TRUE(fake.called("remove_cluster_node"));
    // With logging, error output and the broker command set aside, the last step is the same in
    // every row of the table, so one check covers nodes with and without a broker forget.
    EXPECT_EQ(fake.ops_without({"logger.debug", "logger.info", "logger.error", "print_error", "execute_cmd"}).back(),
              "start_all_zelvo_services");
  }
}

// The second row differs in both name and status, so using it would show: either other would be
// blocked, or its active status would send a broker command.
TEST_F(ForgetNode, OnlyTheFirstRecordCounts) {
  fake.returns("get_cluster_node", Value::array({node3("node3", "passive"), node3("other", "active")}));
  EXPECT_EQ(forget("node-3", false).result, true);
  EXPECT_EQ(fake.args_of("block_node_connection")["node_name"], "node3");
  EXPECT_FALSE(fake.called("execute_cmd"));
}

// A broker command that reports failure is tolerated: the error goes to the console with the
// broker name, the restart still follows and the result stays true. By then the slot and the row
// are already gone.
TEST_F(ForgetNode, AFailedBrokerForgetStillRestartsTheServices) {
  fake.returns("execute_cmd", Value::array({1, "", "node not found"}));
  const Outcome o = forget("node-3", false);
  EXPECT_EQ(o.result, true);
  EXPECT_EQ(fake.console_texts("error"), (std::vector<std::string>{format_message(mconsts_178, "rabbit@node3")}));
  EXPECT_LT(fake.index_of("execute_cmd"), fake.index_of("stop_all_zelvo_services"));
  EXPECT_LT(fake.index_of("stop_all_zelvo_services"), fake.index_of("start_all_zelvo_services"));
}

// Nothing is rolled back. When the row removal throws, the slot is already dropped and the
// connections are blocked, while the broker forget and the restart never happen. The error reaches
// the caller, in contrast to a broker command that merely returns a failure.
TEST_F(ForgetNode, AFailingStepEndsTheRemovalThereAndKeepsWhatWasDone) {
  struct Case {
    const char* what;
    std::function<void()> script;
    Ops reached;  // the effects called, the failing one last
  } cases[] = {
      {"configuration without its database section",
       [&] {
         // Deleting the slot needs the database section as its pg_config, so a configuration
         // holding just x ends the run before the first effect.
         fake.returns("read_config_file", Value{{"x", 1}});
       },
       {}},
      {"slot deletion fails", [&] { fake.throws("delete_slot", "slot is active"); }, {"delete_slot"}},
      {"row removal fails",
       [&] { fake.throws<DBAPIError>("remove_cluster_node", "connection lost"); },
       {"delete_slot", "block_node_connection", "remove_cluster_node"}},
      {"service stop fails",
       [&] { fake.throws("stop_all_zelvo_services", "timeout"); },
       {"delete_slot", "block_node_connection", "remove_cluster_node", "execute_cmd", "stop_all_zelvo_services"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    c.script();
    EXPECT_ANY_THROW(forget("node-3", false));
    Ops reached;
    // This collects which effects were called, in the order of this list and not of the journal;
    // the order itself is pinned by the full removal test above.
    for (const char* op : {"delete_slot", "block_node_connection", "remove_cluster_node", "execute_cmd",
                           "stop_all_zelvo_services", "start_all_zelvo_services"})
      if (fake.called(op)) reached.push_back(op);
    EXPECT_EQ(reached, c.reached);
    // Undo the scripting for the next case.
    fake.on("read_config_file", [](const Value&) { return Value(); });
    fake.on("delete_slot", [](const Value&) { return Value(); });
    fake.on("remove_cluster_node", [](const Value&) { return Value(); });
    fake.on("stop_all_zelvo_services", [](const Value&) { return Value(); });
  }
}

}  // namespace
}  // namespace ha::testing
