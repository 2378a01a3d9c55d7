/*
 * Loads small settings files from a temporary directory and checks the values, the derived
 * defaults and the error texts. Good input is covered by one file whose result is compared field
 * by field; bad input by a table that pairs a file's text with a piece of the expected message.
 * The last test covers how the path of the file is chosen, which depends on an environment
 * variable shared by the whole process.
 */
#include "utilities/ha/platform/local/host/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/platform/platform_fixture.h"
#include "utilities/ha/platform/errors.h"

namespace ha::platform::local::testing {
namespace {

TEST(Settings, FillTheConstantsAndDeriveTheDefaults) {
  TempDir dir;
  const std::string path = dir / "platform.yml";
  spit(path,
       "SELF_NODE_ID: 'node-7'\nCONF_FILE: /x/zelvo.yml\nPG_VERSION: 16\nDEFAULT_HEARTBEAT_INTERVAL: '10'\n"
       "MQ_CLUSTER_PORTS: [4369, '5671']\nHA_TUNABLES: {heartbeat_interval: 3}\n");
  Settings s = load_settings(path);
  EXPECT_EQ(s.path, path);
  EXPECT_EQ(s.consts.SELF_NODE_ID, "node-7");
  EXPECT_EQ(s.consts.CONF_FILE, "/x/zelvo.yml");
  EXPECT_EQ(s.consts.DEFAULT_HEARTBEAT_INTERVAL, "10");
  // The list keeps the type of its elements: 4369 stays a number and the quoted 5671 a text.
  EXPECT_EQ(s.consts.MQ_CLUSTER_PORTS.dump(), R"([4369,"5671"])");
  // PG_VERSION is written as the number 16 and goes into the default paths, so these three follow
  // the version unless the file sets them.
  EXPECT_EQ(s.PG_BIN_DIR, "/usr/lib/postgresql/16/bin");
  EXPECT_EQ(s.PG_DATA_DIR, "/var/lib/pgsql/16/data");
  EXPECT_EQ(s.PG_LOG_FILE, "/var/lib/pgsql/16/postgresql.log");
  EXPECT_EQ(s.ZELVO_SERVICES, (std::vector<std::string>{"rabbitmq-server", "elasticsearch", "php-fpm"}));
  EXPECT_EQ(s.HA_TUNABLES.dump(), R"({"heartbeat_interval":3})");
  // Keys left out keep the appliance's values.
  EXPECT_EQ(s.consts.HA_SERVICE, Constants{}.HA_SERVICE);
}

TEST(Settings, ABadFileFailsWithTheFileAndTheReason) {
  TempDir dir;
  // The reason is only a fragment to look for, as the message also carries the path. A misspelt
  // key is refused by name, so a typing error can't quietly leave a default in force.
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"CONF_FILE: /x\n", "SELF_NODE_ID is missing"},
      {"SELF_NODE_ID: 7\n", "SELF_NODE_ID must be a non-empty text"},
      {"SELF_NODE_ID: ''\n", "SELF_NODE_ID must be a non-empty text"},
      {"SELF_NODE_ID: n\nCONF_FIEL: /x\n", "unknown setting CONF_FIEL"},
      {"SELF_NODE_ID: n\nCONF_FILE: relative/path\n", "CONF_FILE must be an absolute path"},
      {"SELF_NODE_ID: n\nHA_SERVICE: [a]\n", "HA_SERVICE must be a text"},
      {"SELF_NODE_ID: n\nSERVICE_MANAGER: upstart\n", "SERVICE_MANAGER must be auto, systemd or supervisor"},
      {"SELF_NODE_ID: n\nSERVICES: {x: {stop: [[a]]}}\n", "SERVICES x needs either exec or start"},
      {"SELF_NODE_ID: n\nSERVICES: {'../x': {exec: [a]}}\n", "bad service name ../x"},
      {"SELF_NODE_ID: n\nZELVO_SERVICES: [php-fpm, tomcat]\n", "ZELVO_SERVICES names an unknown service tomcat"},
      {"- a list\n", "must hold a mapping"},
      {"SELF_NODE_ID: [unclosed\n", "bad YAML"},
      {"SELF_NODE_ID: n\nHA_TUNABLES: &t {again: *t}\n", "an alias that refers to itself"},
      {"SELF_NODE_ID: n\nCOMMAND_TIMEOUT: 0\n", "COMMAND_TIMEOUT must be more than 0"},
      {"SELF_NODE_ID: n\nLONG_COMMAND_TIMEOUT: -5\n", "LONG_COMMAND_TIMEOUT must not be negative"},
      {"SELF_NODE_ID: n\nCOMMAND_TIMEOUT: soon\n", "COMMAND_TIMEOUT must be a number"},
  };
  const std::string path = dir / "platform.yml";
  for (const auto& c : cases) {
    spit(path, c.text);
    try {
      load_settings(path);
      // Reached only if the load returned normally; it records the failure and lets the remaining
      // cases run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const PlatformError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
  EXPECT_THROW(load_settings(dir / "missing.yml"), PlatformError);
}

// The variable is cleared first so that a value from the caller's environment can't decide the
// result, and again at the end so that later tests don't inherit it.
TEST(Settings, TheFileIsFoundThroughTheVariableOnlyWhenSet) {
  ::unsetenv(kSettingsPathVariable);
  EXPECT_EQ(settings_path(), kSettingsPath);
  ::setenv(kSettingsPathVariable, "/tmp/elsewhere.yml", 1);
  EXPECT_EQ(settings_path(), "/tmp/elsewhere.yml");
  ::unsetenv(kSettingsPathVariable);
}

}  // namespace
}  // namespace ha::platform::local::testing
