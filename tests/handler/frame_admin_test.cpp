// Node administration entry points on the fake platform: configuration
// export, node listing, PostgreSQL details, node rename.
#include <gtest/gtest.h>

#include "tests/support/handler_fixture.h"

namespace ha::testing {
namespace {

using NodeAdmin = HandlerTest;

// Compared as a whole with the console output. Adjacent literals are joined without a separator,
// so the blank ending the first piece is what parts the two words at the break.
const std::string kMqNotRunning =
    "The RabbitMQ application is not running. Please ensure the RabbitMQ application is running before proceeding "
    "with this operation.";

const std::string kRenameWarning =
    "WARNING: Node name update failed. If this is a secondary node, make sure it can connect to primary node "
    "database. Retry setting node name manually using command `sudo vqadm ha set-node-name <node_name>` ";

// The broker check comes first, and exportconf is missing from the expected steps: a refused
// export never reaches the platform.
TEST_F(NodeAdmin, ExportIsRefusedWhileTheBrokerIsStopped) {
  fake.returns("is_local_rabbitmq_app_running", false);
  EXPECT_EQ(exit_of([&] { handler_.exportconf(); }), 1);
  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"is_local_rabbitmq_app_running", "print_error"}));
  EXPECT_EQ(fake.console_texts("error"), std::vector<std::string>{kMqNotRunning});
}

// Null, false and the empty string are among the results because a truth test in the handler would
// treat them alike. They have to come back with type and value unchanged, and none of them may be
// taken for a failure. A thrown error passes through as well.
TEST_F(NodeAdmin, ExportHandsBackWhatThePlatformExportReturns) {
  for (const Value& result : {Value(), Value(false), Value(""), Value("/tmp/export.yml"), Value{{"a", 1}}}) {
    SCOPED_TRACE(result.dump());
    fake.journal.clear();
    fake.returns("exportconf", result);
    Value got = handler_.exportconf();
    EXPECT_EQ(got.type(), result.type());
    EXPECT_EQ(got, result);
    EXPECT_EQ(fake.ops(), (std::vector<std::string>{"is_local_rabbitmq_app_running", "exportconf"}));
  }
  fake.throws("exportconf");
  EXPECT_THROW(handler_.exportconf(), PlatformError);
}

// Four of the cases set a single flag, so two flags swapped on the way to get_node_list would show
// up; rows with all flags equal could not reveal that.
TEST_F(NodeAdmin, NodeListingPassesTheFlagsOnInOrder) {
  struct Case {
    bool active, primary, count, json;
  } cases[] = {{false, false, false, false}, {true, false, false, false}, {false, true, false, false},
               {false, false, true, false},  {false, false, false, true}, {true, true, true, true}};
  fake.returns("get_node_list", Value::array({Value{{"nodeId", "1"}}}));
  for (const auto& c : cases) {
    fake.journal.clear();
    handler_.get_cluster_nodes(c.active, c.primary, c.count, c.json);
    EXPECT_EQ(fake.args_of("get_node_list"), (Value{{"is_active", c.active},
                                                    {"is_primary", c.primary},
                                                    {"is_get_count", c.count},
                                                    {"list_nodes_in_json_output", c.json}}));
    EXPECT_FALSE(fake.called("get_cluster_nodes")) << "the platform's node list is another function";
  }
  fake.journal.clear();
  // With the fourth argument left out, the JSON flag must arrive as false rather than be missing.
  handler_.get_cluster_nodes(true, false, true);
  EXPECT_EQ(fake.args_of("get_node_list")["list_nodes_in_json_output"], false);
}

// The conversion works through its side effect: the details go to standard output as one entry,
// line break included, and the returned text is empty. Code that prints the returned text as well
// adds no second copy.
TEST_F(NodeAdmin, TextConversionPrintsTheDetailsAndYieldsNothing) {
  const std::string details = "PostgreSQL 15 on node1:5432\nrole: primary";
  fake.returns("get_postgres_details_msg", details);
  EXPECT_EQ(handler_.str(), "");
  EXPECT_EQ(fake.stdout_lines, std::vector<std::string>{details});
  EXPECT_TRUE(fake.console_lines.empty());
  EXPECT_TRUE(fake.logs.empty());

  fake.throws("get_postgres_details_msg");
  EXPECT_THROW(handler_.str(), PlatformError);
}

TEST_F(NodeAdmin, RenameFailureGivesTheFixedWarningAndReturns) {
  // Guards the expected text itself. It ends in a blank after the backtick, which is easily lost
  // in an edit; these two checks then fail before the handler is even called.
  ASSERT_EQ(kRenameWarning.size(), 203u);
  ASSERT_EQ(kRenameWarning.substr(kRenameWarning.size() - 2), "` ");

  handler_.update_node_name("node-new");
  EXPECT_EQ(fake.args_of("update_node_name")["node_name"], "node-new");
  EXPECT_TRUE(fake.stdout_lines.empty()) << "a rename that works prints nothing";

  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> script;
  } failures[] = {
      {"platform error", [](FakePlatform& f) { f.throws("update_node_name", "cannot reach primary"); }},
      {"database error", [](FakePlatform& f) { f.throws<DBAPIError>("update_node_name", "connection refused"); }},
      {"other error", [](FakePlatform& f) { f.throws<std::runtime_error>("update_node_name", "boom"); }},
  };
  // Three unrelated error types must end in the same warning, so the handler cannot depend on the
  // platform's own error class.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    fake.journal.clear();
    fake.stdout_lines.clear();
    c.script(fake);
    // No exit status means a normal return: the caller cannot tell a failed rename from a good one
    // except by the printed warning.
    EXPECT_EQ(exit_of([&] { handler_.update_node_name("node-new"); }), std::nullopt);
    EXPECT_EQ(fake.stdout_lines, std::vector<std::string>{kRenameWarning});
    EXPECT_TRUE(fake.console_lines.empty());
    EXPECT_TRUE(fake.logs.empty()) << "the error is not logged";
  }
}

// An exit raised inside the platform call is not one of the errors that rename swallows. It keeps
// its status 1, and the warning is not printed.
TEST_F(NodeAdmin, RenameLetsAnExitPass) {
  fake.exits("update_node_name", 1);
  EXPECT_EQ(exit_of([&] { handler_.update_node_name("n"); }), 1);
  EXPECT_TRUE(fake.stdout_lines.empty());
}

}  // namespace
}  // namespace ha::testing
