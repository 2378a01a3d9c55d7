// vqadm's ha node administration commands on the fake platform.
#include <gtest/gtest.h>

#include "tests/support/vqadm_fixture.h"

namespace ha::testing {
namespace {

class VqadmHaAdmin : public VqadmTest {
 protected:
  void SetUp() override {
    VqadmTest::SetUp();
    fake.current_config = sample_config();
  }
};

TEST_F(VqadmHaAdmin, EachCommandRunsItsOperationWithItsArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* op;  // the platform operation that tells which operation ran
    Value op_args;   // its arguments (absent: not checked)
  } cases[] = {
      {{"ha", "allowlist", "--nodes", "db1, db2,db1"}, "validate_hostnames", Value{{"hosts", strings({"db1", "db2"})}}},
      {{"ha", "allowlist", "--nodes", ""}, "validate_hostnames", Value{{"hosts", strings({""})}}},
      // What a forwarded "vqadm ha allowlist --nodes " becomes once the shell drops the blank.
      {{"ha", "allowlist", "--nodes"}, "validate_hostnames", Value{{"hosts", strings({""})}}},
      {{"ha", "list-nodes"},
       "get_node_list",
       Value{
           {"is_active", false}, {"is_primary", false}, {"is_get_count", false}, {"list_nodes_in_json_output", false}}},
      {{"ha", "list-nodes", "--active", "--count"},
       "get_node_list",
       Value{{"is_active", true}, {"is_primary", false}, {"is_get_count", true}, {"list_nodes_in_json_output", false}}},
      {{"ha", "list-nodes", "--primary", "--json"},
       "get_node_list",
       Value{{"is_active", false}, {"is_primary", true}, {"is_get_count", false}, {"list_nodes_in_json_output", true}}},
      {{"ha", "pg-details"}, "get_postgres_details_msg", Value::object()},
      {{"ha", "set-node-name", "node-9"}, "update_node_name", Value{{"node_name", "node-9"}}},
      {{"ha", "export-conf"}, "exportconf", Value::object()},
      {{"ha", "refresh-config"}, "execute_cmd", Value()},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    fake.journal.clear();
    EXPECT_EQ(run(c.args), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    ASSERT_TRUE(fake.called(c.op)) << fake.dump();
    if (!is_absent(c.op_args)) {
      EXPECT_EQ(fake.calls(c.op).front().args, c.op_args);
    }
  }
}

// The health-check schedule lives in the HA service: vqadm asks the service
// and reports its outcome, and changes no schedule of its own.
TEST_F(VqadmHaAdmin, RefreshHealthCheckAsksTheRunningService) {
  struct Case {
    const char* what;
    std::function<platform::local::ControlReply(const std::string&)> service;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"refreshed",
       [](const std::string&) {
         return platform::local::ControlReply{true, "The HA service refreshed its health-check schedule"};
       },
       0, "The HA service refreshed its health-check schedule\n", ""},
      {"the refresh failed in the service",
       [](const std::string&) {
         return platform::local::ControlReply{false, "a job must run every 1 minute or more, not every 0"};
       },
       1, "", "vqadm: error: the HA service could not do it: a job must run every 1 minute or more, not every 0\n"},
      {"the service is not running",
       [](const std::string&) -> platform::local::ControlReply {
         throw PlatformError("the HA service is not running: nothing answers at /run/zelvo/ha_service.sock");
       },
       1, "", "vqadm: error: the HA service is not running: nothing answers at /run/zelvo/ha_service.sock\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service = c.service;
    service_requests.clear();
    fake.journal.clear();
    EXPECT_EQ(run({"ha", "refresh-health-check"}), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(service_requests, std::vector<std::string>{"refresh-health-check"});
    EXPECT_TRUE(fake.journal.empty()) << fake.dump();
    EXPECT_TRUE(fake.jobs.empty());
  }
}

TEST_F(VqadmHaAdmin, CommandsReachTheWholeOperation) {
  run({"ha", "refresh-config"});
  EXPECT_EQ(fake.count("execute_cmd"), 2u);

  fake.journal.clear();
  fake.returns("get_postgres_details_msg", "details");
  run({"ha", "pg-details"});
  EXPECT_EQ(fake.stdout_lines, std::vector<std::string>{"details"});
  EXPECT_EQ(out.str(), "") << "nothing beside the details";

  fake.returns("exportconf", "/var/lib/zelvo/export/zelvo-conf.tar");
  run({"ha", "export-conf"});
  EXPECT_EQ(out.str(), "/var/lib/zelvo/export/zelvo-conf.tar\n");
}

TEST_F(VqadmHaAdmin, ExitStatusesPassThrough) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(FakePlatform&)> script;
    int status;
    const char* err;
  } cases[] = {
      {"broker stopped",
       {"ha", "export-conf"},
       [](FakePlatform& f) { f.returns("is_local_rabbitmq_app_running", false); },
       1,
       ""},
      {"refused host list",
       {"ha", "allowlist", "--nodes", "a b"},
       [](FakePlatform& f) { f.exits("validate_hostnames", 1); },
       1,
       ""},
      {"nothing to do", {"ha", "list-nodes"}, [](FakePlatform& f) { f.exits("get_node_list", 0); }, 0, ""},
      {"platform error",
       {"ha", "list-nodes", "--json"},
       [](FakePlatform& f) { f.throws("get_node_list", "table gone"); },
       1,
       "vqadm: error: table gone\n"},
      {"failed rename only warns",
       {"ha", "set-node-name", "n2"},
       [](FakePlatform& f) { f.throws("update_node_name"); },
       0,
       ""},
      {"command runner fails",
       {"ha", "refresh-config"},
       [](FakePlatform& f) { f.throws("execute_cmd", "no fork"); },
       1,
       "vqadm: error: no fork\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fresh;
    fresh.current_config = sample_config();
    handler::load(fresh.platform());
    c.script(fresh);
    EXPECT_EQ(run(c.args), c.status);
    EXPECT_EQ(err.str(), c.err);
  }
  handler::load(fake.platform());  // the fixture's fake again, for TearDown
}

TEST_F(VqadmHaAdmin, MissingArgumentsRunNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"ha", "allowlist"}, {"ha", "set-node-name"}}) {
    fake.journal.clear();
    EXPECT_NE(run(args), 0);
    EXPECT_TRUE(fake.journal.empty()) << fake.dump();
  }
}

}  // namespace
}  // namespace ha::testing
