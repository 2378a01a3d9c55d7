/*
 * Runs the command-line tool inside the test process and checks node init and the loading of the
 * handler. The fixture gives a test its own folder and publishes the settings path through the
 * environment; init writes that file, and the installed platform provider later reads it to build
 * what the handler runs on. The handler and the provider are process-wide, so teardown resets
 * both.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "tests/platform/platform_fixture.h"
#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"
#include "tools/vqadm/local_provider.h"
#include "utilities/ha/handler/handler.h"

namespace ha::platform::local::testing {
namespace {

class VqadmLocalTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(kSettingsPathVariable, settings.c_str(), 1); }
  void TearDown() override {
    ::unsetenv(kSettingsPathVariable);
    handler::unload();
    vqadm::set_platform_provider(nullptr);
  }
  // Both streams are emptied first, so out and err hold the text of the latest run alone.
  int vqadm(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return vqadm::main_with(args, out, err);
  }
  std::vector<std::string> init_args() {
    return {"node",       "init",
            "--hostname", "node9.example.com",
            "--set",      "CONF_FILE=" + (dir / "conf/zelvo.yml"),
            "--set",      "VERSION_FILE=" + (dir / "VERSION"),
            "--set",      "HA_LOG_FILE=" + (dir / "log/ha.log"),
            "--set",      "SERVICE_STOP_TIMEOUT=3"};
  }

  // Must stay above settings, whose initialiser uses it: members are initialised in order of
  // declaration.
  TempDir dir;
  std::string settings = dir / "etc/platform.yml";
  std::ostringstream out, err;
};

TEST_F(VqadmLocalTest, NodeInitProvisionsAStandaloneNode) {
  ASSERT_EQ(vqadm(init_args()), 0) << err.str();
  EXPECT_NE(out.str().find("Provisioned the standalone node"), std::string::npos) << out.str();

  Settings s = load_settings(settings);
  EXPECT_TRUE(std::regex_match(s.consts.SELF_NODE_ID.get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(s.consts.CONF_FILE, dir / "conf/zelvo.yml");
  EXPECT_EQ(s.SERVICE_STOP_TIMEOUT, 3);
  EXPECT_EQ(mode_of(settings), 0600u);
  EXPECT_EQ(mode_of(s.consts.CONF_FILE), 0600u);
  EXPECT_EQ(slurp(s.VERSION_FILE), std::string(ZELVO_VERSION) + "\n");

  Value config = read_yaml_file(s.consts.CONF_FILE);
  EXPECT_EQ(config[POSTGRES_SECTION][PG_HOST], "node9.example.com");
  EXPECT_EQ(config[POSTGRES_SECTION][PG_EXTERNAL], false);
  // The broker node name takes the host name up to the first dot: node9.example.com gives
  // rabbit@node9.
  EXPECT_EQ(config[MQ_SECTION][NODENAME], "rabbit@node9");
  EXPECT_EQ(config[POSTGRES_SECTION][PG_PWD].get<std::string>().size(), 32u);
  EXPECT_FALSE(config[MQ_SECTION].contains(MQ_HOST_PRIMARY));

  // A second init changes nothing.
  const std::string before = slurp(settings);
  EXPECT_EQ(vqadm(init_args()), 1);
  EXPECT_NE(err.str().find("provisioned already"), std::string::npos) << err.str();
  // A repeated provisioning would have generated a new node id, so equal text also shows that the
  // identity was kept.
  EXPECT_EQ(slurp(settings), before);
}

TEST_F(VqadmLocalTest, NodeInitWithABadSettingWritesNothing) {
  // An unknown key, a key that may not be set, a relative path and an argument without an equals
  // sign.
  for (std::string bad : {"NO_SUCH_KEY=1", "SELF_NODE_ID=mine", "CONF_FILE=relative", "missing-equals"}) {
    EXPECT_EQ(vqadm({"node", "init", "--hostname", "n1", "--set", bad}), 1) << bad;
    EXPECT_FALSE(std::filesystem::exists(settings)) << bad;
  }
  std::filesystem::create_directories(dir / "conf");
  spit(dir / "conf/zelvo.yml", "existing: true\n");
  EXPECT_EQ(vqadm(init_args()), 1);
  EXPECT_NE(err.str().find("has a configuration already"), std::string::npos) << err.str();
  EXPECT_FALSE(std::filesystem::exists(settings));
  EXPECT_EQ(slurp(dir / "conf/zelvo.yml"), "existing: true\n");
}

TEST_F(VqadmLocalTest, TheHandlerLoadsOnThePlatformTheSettingsDescribe) {
  vqadm::install_local_platform();
  std::ostringstream errors;
  // Without settings the load fails with one clear line.
  EXPECT_EQ(vqadm::with_handler([](handler::ZelvoHAHandler&) {}, errors), 1);
  EXPECT_NE(errors.str().find(settings), std::string::npos) << errors.str();
  EXPECT_FALSE(handler::is_loaded());

  ASSERT_EQ(vqadm(init_args()), 0) << err.str();
  // The provider was installed before the settings existed, yet this load works: the settings are
  // read at load time.
  EXPECT_EQ(vqadm::with_handler([](handler::ZelvoHAHandler&) {}, errors), 0) << errors.str();
  EXPECT_TRUE(handler::is_loaded());
  EXPECT_EQ(mode_of(dir / "log/ha.log"), 0600u);
  // The node id must begin exactly at offset 129 of the command and run to its end; a shorter
  // command would make substr throw.
  EXPECT_EQ(handler::SHARE_COMMON_FILES_CMD().substr(129),
            load_settings(settings).consts.SELF_NODE_ID.get<std::string>());
}

}  // namespace
}  // namespace ha::platform::local::testing
