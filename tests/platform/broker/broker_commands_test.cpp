// vqadm mq refusing what it cannot act on, before it touches the broker. The
// broker here is a stand-in: none of these may start it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/platform/platform_fixture.h"
#include "tools/vqadm/cli.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/broker/broker.h"
#include "utilities/ha/platform/local/broker/rabbitmqctl.h"

namespace ha::platform::local::testing {
namespace {

// The settings path goes into the environment, which the whole process shares, so TearDown removes
// it again; otherwise a later test in the same binary would inherit this test's path.
class BrokerCommandsTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ::setenv(kSettingsPathVariable, settings_file.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kSettingsPathVariable);
    PlatformTest::TearDown();
  }
  // Runs the tool inside the test process and returns its exit code. Both streams are emptied
  // first, so err.str() holds the messages of the latest call alone and a text search cannot match
  // what an earlier call left.
  int vqadm(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    return vqadm::main_with(args, out, err);
  }
  // Looks for the two traces a refused command could leave: the marker file, which the touch in
  // the test inputs would create if a shell ever read them, and a started broker service. The
  // label tells which input failed, as the callers loop over many.
  void expect_nothing_ran(const std::string& what) {
    EXPECT_FALSE(std::filesystem::exists(marker)) << what;
    EXPECT_FALSE(local().service_manager().is_running(kBrokerService)) << what;
  }

  // The base class is built before this member, so dir can already be used here.
  std::string marker = dir / "ran";
  std::ostringstream out, err;
};

TEST_F(BrokerCommandsTest, ANodeNameHoldingShellTextIsRefusedAndRunsNothing) {
  const std::string m = marker;
  // The first six names try to get touch run through a separator, a substitution, backticks, a
  // closed quote, && and a line break. The rest hold no command but are still no node name: one
  // could be taken for an option, the others lack a part, have one @ too many or are empty.
  for (const std::string& name :
       std::vector<std::string>{"rabbit@n1; touch " + m, "rabbit@n1$(touch " + m + ")", "`touch " + m + "`@n1",
                                "rabbit@n1' ; touch " + m + " '", "rabbit@n1 && touch " + m, "rabbit@n1\ntouch " + m,
                                "-n@n1", "rabbit", "rabbit@", "@n1", "a@b@c", ""}) {
    EXPECT_EQ(vqadm({"mq", "forget-node", "--nodename", name, "--no-interaction"}), 1) << name;
    // Exit code 1 alone could come from another failure, so the message has to show that the name
    // was the reason.
    EXPECT_NE(err.str().find("not a broker node name"), std::string::npos) << err.str();
    expect_nothing_ran(name);
  }
  // Names that must pass, so that a check refusing everything would fail here. They put digits, an
  // underscore and a dot before the @, and a hyphen and dots after it.
  for (const char* name : {"rabbit@node1", "rabbit_2@node-2.example.com", "zt.9@localhost"})
    EXPECT_TRUE(is_broker_node_name(name)) << name;
}

TEST_F(BrokerCommandsTest, AJoinConfigurationWithoutAUsableBrokerSectionIsRefused) {
  const std::string m = marker;
  // The rows that spoil the node carry a usable cookie, and the rows that spoil the cookie carry a
  // usable node, so the expected reason can come from one fault alone. A host under
  // MQ_HOST_PRIMARY that holds shell text gets the same answer as no node at all.
  struct Case {
    Value config;
    std::string reason;
  } cases[] = {
      {Value{{POSTGRES_SECTION, {{PG_HOST, "n1"}}}}, "has no broker section"},
      {Value{{MQ_SECTION, "rabbit@n1"}}, "has no broker section"},
      {Value{{MQ_SECTION, {{NODENAME, "rabbit@n1$(touch " + m + ")"}, {ERLANG_COOKIE, "C"}}}},
       "names no broker node to join"},
      {Value{{MQ_SECTION, {{NODENAME, 5}, {ERLANG_COOKIE, "C"}}}}, "names no broker node to join"},
      {Value{{MQ_SECTION, {{MQ_HOST_PRIMARY, "n1;touch " + m}, {ERLANG_COOKIE, "C"}}}}, "names no broker node to join"},
      {Value{{MQ_SECTION, {{ERLANG_COOKIE, "C"}}}}, "names no broker node to join"},
      {Value{{MQ_SECTION, {{NODENAME, "rabbit@n1"}}}}, "gives no usable Erlang cookie"},
      {Value{{MQ_SECTION, {{NODENAME, "rabbit@n1"}, {ERLANG_COOKIE, "two words"}}}}, "gives no usable Erlang cookie"},
  };
  const std::string file = dir / "primary.conf";
  for (const auto& c : cases) {
    write_yaml_file(file, c.config);
    EXPECT_EQ(vqadm({"mq", "join-cluster", "--config-file", file}), 1) << c.config.dump();
    EXPECT_NE(err.str().find(c.reason), std::string::npos) << c.config.dump() << ": " << err.str();
    expect_nothing_ran(c.config.dump());
  }
  EXPECT_EQ(vqadm({"mq", "join-cluster", "--config-file", dir / "missing.conf"}), 1);
  EXPECT_NE(err.str().find("missing.conf"), std::string::npos) << err.str();
  // Without its required option a command just has to fail; the exact exit code is left open here,
  // unlike the refusals above.
  EXPECT_NE(vqadm({"mq", "join-cluster"}), 0);
  EXPECT_NE(vqadm({"mq", "forget-node"}), 0);
}

TEST_F(BrokerCommandsTest, RequirementsOfMalformedValuesFailWithoutAsking) {
  Broker& mq = platform().mq;
  const Value cookie = "COOKIE";
  // Each row spoils one argument and keeps the other three usable. The fields are Values so that a
  // number, a null or a boolean can stand where text or a port is expected; the port true must not
  // pass as 1.
  struct Case {
    Value host, node, cookie, port;
  } cases[] = {
      {"n1;reboot", "rabbit@n1", cookie, 5671},    {5, "rabbit@n1", cookie, 5671},
      {"n1", "rabbit@n1 -n x@y", cookie, 5671},    {"n1", nullptr, cookie, 5671},
      {"n1", "rabbit@n1", nullptr, 5671},          {"n1", "rabbit@n1", "two words", 5671},
      {"n1", "rabbit@n1", cookie, "5671; reboot"}, {"n1", "rabbit@n1", cookie, 0},
      {"n1", "rabbit@n1", cookie, true},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(mq.validate_rabbitmq_cluster_requirements(c.host, c.node, c.cookie, c.port))
        << c.host.dump() << " " << c.node.dump() << " " << c.port.dump();
  // Read once after the loop, so this shows that a refusal reaches the log, not that every row
  // wrote one.
  const std::string log = slurp(local().settings().HA_LOG_FILE);
  EXPECT_NE(log.find("This node cannot join the broker cluster"), std::string::npos) << log;
}

// rabbitmqctl would leave an epmd of its own behind where no broker runs.
TEST_F(BrokerCommandsTest, AStoppedBrokerIsAnsweredWithoutRunningRabbitmqctl) {
  Broker& mq = platform().mq;
  EXPECT_FALSE(mq.is_local_rabbitmq_app_running());
  // With the broker down a refresh is no error and must return normally, whereas setting a
  // password below has to throw, whether or not the configuration holds one.
  mq.refresh_mq_certs();
  EXPECT_THROW(mq.sync_local_mq_password(Value{{MQ_SECTION, {{MQ_PWD, "pw-1"}}}}), PlatformError);
  EXPECT_THROW(mq.sync_local_mq_password(Value{{MQ_SECTION, Value::object()}}), PlatformError);
  const std::string log = slurp(local().settings().HA_LOG_FILE);
  EXPECT_EQ(log.find(local().settings().RABBITMQCTL), std::string::npos) << log;
  EXPECT_NE(log.find("it reads its certificates when it starts"), std::string::npos) << log;
}

// A passive hand-over stops the broker early; until that stop is waited for,
// nothing is run against the broker, not even the certificate refresh.
TEST_F(BrokerCommandsTest, ABrokerWhoseStopHasBegunIsNotAddressed) {
  // The service has to be running first; otherwise the refresh would take the path for a stopped
  // broker and the test would not reach the stopping state.
  local().service_manager().start(kBrokerService);
  ASSERT_TRUE(local().service_manager().is_running(kBrokerService));
  local().services().begin_stop(kBrokerService);
  EXPECT_TRUE(local().services().stop_begun(kBrokerService));
  platform().mq.refresh_mq_certs();
  const std::string log = slurp(local().settings().HA_LOG_FILE);
  EXPECT_EQ(log.find(local().settings().RABBITMQCTL), std::string::npos) << log;
  EXPECT_NE(log.find("The local broker is stopping; it reads its certificates when it starts"), std::string::npos)
      << log;
  // Completes the stop begun above: afterwards the mark is gone and the service is down.
  platform().services.stop_service(kBrokerService);
  EXPECT_FALSE(local().services().stop_begun(kBrokerService));
  EXPECT_FALSE(local().service_manager().is_running(kBrokerService));
}

TEST_F(BrokerCommandsTest, SmeFlagAndRoutersComeFromTheSettings) {
  EXPECT_FALSE(platform().mq.is_sme_embedded());
  EXPECT_FALSE(platform().mq.router_entry_exists_in_db());

  // The fixture's file is read, changed and written back, so its other settings stay valid and the
  // answers below depend on the two new keys.
  Value doc = read_yaml_file(settings_file);
  doc["SME_EMBEDDED"] = true;
  doc["SME_ROUTERS"] = Value::array({"router-1"});
  write_yaml_file(settings_file, doc);
  // A second platform is built from the rewritten file, as the fixture's own was loaded from the
  // earlier content.
  LocalPlatform other(load_settings(settings_file));
  EXPECT_TRUE(other.platform().mq.is_sme_embedded());
  EXPECT_TRUE(other.platform().mq.router_entry_exists_in_db());

  // Text is not converted to a boolean: loading fails as a whole instead of picking a value.
  doc["SME_EMBEDDED"] = "yes";
  write_yaml_file(settings_file, doc);
  EXPECT_THROW(load_settings(settings_file), PlatformError);
}

}  // namespace
}  // namespace ha::platform::local::testing
