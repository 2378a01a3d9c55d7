/*
 * Checks how a node's configuration is written, read back, backed up, merged with a primary's and
 * exported. Most tests write a configuration built by node_config and compare dumps, so a change
 * of type shows as well as a change of value. The store works on files named by the settings, and
 * the tests also look at file modes, because these files hold passwords. The rejoin test builds
 * its own store over a fake platform, so that it can choose the answer to the node lookup.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/platform_fixture.h"
#include "tests/support/fake_platform.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/files.h"

namespace ha::platform::local::testing {
namespace {

// Most values carry the host's name, so a merged configuration shows where each one came from: for
// node1 the broker is rabbit@node1 and the cookie cookie-node1. own_section stands for settings
// that a merge has to leave alone.
Value node_config(const std::string& host) {
  return Value{
      {POSTGRES_SECTION, {{PG_HOST, host}, {PG_PORT, 5432}, {PG_PWD, "pw-" + host}, {PG_EXTERNAL, false}}},
      {MQ_SECTION,
       {{MQ_HOST, host},
        {NODENAME, "rabbit@" + host},
        {ERLANG_COOKIE, "cookie-" + host},
        {MQ_TLS_PORT, 5671},
        {MQ_PWD, "mq-" + host}}},
      {ELASTICSEARCH_SECTION, {{ES_PORT, 9200}, {ES_EXTERNAL, false}}},
      {"own_section", {{"kept", true}}},
  };
}

class ConfigStoreTest : public PlatformTest {
 protected:
  ConfigStore& conf() { return platform().conf; }
  const Constants& c() { return local().settings().consts; }
};

TEST_F(ConfigStoreTest, ConfigurationsAreWrittenOwnerOnlyAndReadBackWithTheirTypes) {
  Value config = node_config("node1");
  config[POSTGRES_SECTION]["pg_sslmode"] = "false";  // a text, not a bool
  conf().update_current_config(config);
  EXPECT_EQ(mode_of(c().CONF_FILE), 0600u);
  // A dump puts texts in quotes, so "false" and false differ here. Written to YAML without quotes,
  // the text would come back as a bool.
  EXPECT_EQ(conf().read_config_file().dump(), config.dump());
  // Without an argument the store reads CONF_FILE, so both calls must agree.
  EXPECT_EQ(conf().read_config_file(c().CONF_FILE).dump(), config.dump());

  // The broker join's temporary file: created owner-only by its caller, then written.
  const std::string join_file = dir / ("join-" + platform().host.uuid4_hex() + ".conf");
  create_private_file(join_file);
  conf().update_current_config(node_config("primary"), join_file);
  EXPECT_EQ(mode_of(join_file), 0600u);
  EXPECT_EQ(conf().read_config_file(join_file).dump(), node_config("primary").dump());
  EXPECT_EQ(conf().read_config_file().dump(), config.dump());  // the node's own file is untouched

  conf().save_yaml(dir / "conf/zelvo.yml.mq.bkp", config);
  EXPECT_EQ(mode_of(dir / "conf/zelvo.yml.mq.bkp"), 0600u);

  // A list is no configuration. It has to be refused before the existing file is replaced, as the
  // next line confirms.
  EXPECT_THROW(conf().update_current_config(Value::array({1})), PlatformError);
  EXPECT_EQ(conf().read_config_file().dump(), config.dump());  // bad input lost nothing
}

TEST_F(ConfigStoreTest, ReadingSomethingThatIsNoConfigurationFails) {
  EXPECT_THROW(conf().read_config_file(), PlatformError);  // missing
  // The first three texts are valid YAML but hold no mapping, and the last is cut off inside a
  // list. The reader must therefore check the shape of the result and not just catch parse errors.
  for (const char* text : {"", "- a\n- b\n", "just text\n", "a: [\n"}) {
    spit(c().CONF_FILE, text);
    EXPECT_THROW(conf().read_config_file(), PlatformError) << text;
  }
}

TEST_F(ConfigStoreTest, TheStandaloneConfigurationIsSavedRestoredAndRemoved) {
  conf().update_current_config(node_config("node1"));
  conf().take_default_config_backup();
  EXPECT_EQ(mode_of(c().DEFAULT_ZELVO_CONN_FILE), 0600u);
  // From here the current file holds the primary's settings. If the second backup overwrote the
  // first, the restore below would bring back primary and not node1.
  conf().update_current_config(node_config("primary"));
  // A second join of a member (it follows its old primary now) keeps the node's own.
  conf().take_default_config_backup();
  conf().restore_default_conf_file();
  EXPECT_EQ(conf().read_config_file().dump(), node_config("node1").dump());
  conf().remove_backedup_default_config_file();
  EXPECT_FALSE(std::filesystem::exists(c().DEFAULT_ZELVO_CONN_FILE));
  conf().remove_backedup_default_config_file(c().DEFAULT_ZELVO_CONN_FILE);  // already gone: fine
  // With the backup gone a restore fails, and the next line checks that the failure left the
  // current configuration as it was.
  EXPECT_THROW(conf().restore_default_conf_file(), PlatformError);
  EXPECT_EQ(conf().read_config_file().dump(), node_config("node1").dump());
}

TEST_F(ConfigStoreTest, AJoinedNodeFollowsThePrimary) {
  const Value own = node_config("node2");
  Value primary = node_config("node1");
  primary[CLUSTER_SECTION] = {{EXISTING_NODES, {"node3"}}};
  // Makes the primary's database section differ from the node's own in more than the host and the
  // password.
  primary[POSTGRES_SECTION][PG_EXTERNAL] = true;

  // follow_primary takes both configurations and returns a merged one without touching a file.
  // Database, search and cluster sections come from the primary, and a section the primary does
  // not share stays the node's own.
  Value active = LocalConfigStore::follow_primary(own, primary, "active");
  EXPECT_EQ(active[POSTGRES_SECTION].dump(), primary[POSTGRES_SECTION].dump());
  EXPECT_EQ(active[ELASTICSEARCH_SECTION].dump(), primary[ELASTICSEARCH_SECTION].dump());
  EXPECT_EQ(active[CLUSTER_SECTION].dump(), primary[CLUSTER_SECTION].dump());
  EXPECT_EQ(active["own_section"].dump(), own["own_section"].dump());
  EXPECT_EQ(active[MQ_SECTION][MQ_HOST], "node2");          // its own broker
  EXPECT_EQ(active[MQ_SECTION][MQ_HOST_PRIMARY], "node1");  // the cluster's primary broker
  EXPECT_EQ(active[MQ_SECTION][NODENAME], "rabbit@node1");
  EXPECT_EQ(active[MQ_SECTION][ERLANG_COOKIE], "cookie-node1");
  // An active node also takes over the primary's broker name, cookie and password, while MQ_HOST
  // keeps pointing at itself.
  EXPECT_EQ(active[MQ_SECTION][MQ_PWD], "mq-node1");

  Value passive = LocalConfigStore::follow_primary(own, primary, "passive");
  EXPECT_EQ(passive[POSTGRES_SECTION].dump(), primary[POSTGRES_SECTION].dump());
  EXPECT_EQ(passive[MQ_SECTION][MQ_HOST], "node2");
  EXPECT_EQ(passive[MQ_SECTION][MQ_HOST_PRIMARY], "node1");
  // A passive node records the primary broker's host too, but keeps its own broker name and
  // cookie.
  EXPECT_EQ(passive[MQ_SECTION][NODENAME], "rabbit@node2");
  EXPECT_EQ(passive[MQ_SECTION][ERLANG_COOKIE], "cookie-node2");

  // A primary that is itself named by MQ_HOST_PRIMARY (a secondary's saved configuration) keeps that name.
  Value saved = active;
  // In the saved configuration MQ_HOST is node2 and MQ_HOST_PRIMARY is node1. Taking MQ_HOST
  // without looking further would name node2, a secondary, as the primary broker.
  EXPECT_EQ(LocalConfigStore::follow_primary(own, saved, "active")[MQ_SECTION][MQ_HOST_PRIMARY], "node1");

  conf().update_current_config(own);
  // The join merges the primary's settings into the file on disk, so the node's own configuration
  // has to be there first. The outcome must equal that of follow_primary alone.
  conf().update_current_config_for_join_cluster(primary, "active");
  EXPECT_EQ(conf().read_config_file().dump(), active.dump());
  EXPECT_EQ(mode_of(c().CONF_FILE), 0600u);
}

TEST_F(ConfigStoreTest, GeneratedFilesFollowTheConfiguration) {
  conf().update_current_config(node_config("node1"));
  EXPECT_TRUE(conf().ch_generate_files("passive", true));
  const std::string env = dir / "conf/generated/zelvo.env";
  EXPECT_EQ(mode_of(env), 0600u);
  std::string text = slurp(env);
  EXPECT_NE(text.find("ZELVO_NODE_ID=node-test\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ZELVO_NODE_STATUS=passive\n"), std::string::npos) << text;
  EXPECT_NE(text.find("POSTGRES_PG_HOST=node1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("POSTGRES_PG_EXTERNAL=false\n"), std::string::npos) << text;
  // Without arguments the status is active, and the file generated before as passive is replaced.
  EXPECT_TRUE(conf().ch_generate_files());
  EXPECT_NE(slurp(env).find("ZELVO_NODE_STATUS=active\n"), std::string::npos);

  std::filesystem::remove(c().CONF_FILE);
  // The second argument turns a failure into a false result. Without it the same missing
  // configuration throws, as the next line shows.
  EXPECT_FALSE(conf().ch_generate_files("active", true));
  EXPECT_THROW(conf().ch_generate_files(), PlatformError);
}

TEST_F(ConfigStoreTest, ExportWritesTheCurrentConfigurationForAJoiningNode) {
  conf().update_current_config(node_config("node1"));
  Value where = conf().exportconf();
  // The export returns the path of the file it wrote, not its content.
  EXPECT_EQ(where, local().settings().EXPORT_FILE);
  EXPECT_EQ(mode_of(where.get<std::string>()), 0600u);
  EXPECT_EQ(conf().read_config_file(where.get<std::string>()).dump(), node_config("node1").dump());
}

TEST_F(ConfigStoreTest, TunablesAreReadAtEveryCallAndGlobalSettingsMayBeMissing) {
  EXPECT_EQ(conf().get_ha_settings().dump(), R"({"heartbeat_interval":7})");
  Value doc = settings_document(dir);
  doc["HA_TUNABLES"] = {{"heartbeat_interval", "15"}};
  write_yaml_file(settings_file, doc);
  // The same store sees the edited file without being built again, and the quoted 15 stays a text
  // where the fixture's 7 was a number.
  EXPECT_EQ(conf().get_ha_settings().dump(), R"({"heartbeat_interval":"15"})");
  spit(settings_file, "SELF_NODE_ID: [broken\n");
  EXPECT_THROW(conf().get_ha_settings(), PlatformError);

  // A missing global file counts as empty settings, but one that exists and holds no mapping is an
  // error further down.
  EXPECT_EQ(conf().global_settings().dump(), "{}");
  spit(local().settings().GLOBAL_SETTINGS_FILE, "CLUSTER:\n  allowed_data_lag: '100'\n");
  EXPECT_EQ(conf().global_settings().dump(), R"({"CLUSTER":{"allowed_data_lag":"100"}})");
  spit(local().settings().GLOBAL_SETTINGS_FILE, "- not a mapping\n");
  EXPECT_THROW(conf().global_settings(), PlatformError);
}

// This node's record as the node table gives it: the recording fake answers it.
struct OneRecord : ha::testing::FakePlatform {
  // The handler reads this member when it is called, so a test changes the answer by assigning to
  // it. The handler keeps a pointer to this object, which must therefore stay where it is.
  Value record;
  OneRecord() {
    on("get_node_from_db_or_list_node_file", [this](const Value&) { return record; });
  }
};

TEST_F(ConfigStoreTest, SavedNodeDetailsAndConfigurationForARejoin) {
  OneRecord node;
  LocalConfigStore store(local().settings(), local().logging(), node);
  store.update_current_config(node_config("node2"));
  const std::string backup = dir / "firedrill_backup";
  std::filesystem::create_directories(backup);

  // Nothing has been saved yet, and that is reported as null, not as an error.
  EXPECT_TRUE(store.get_current_node_details_for_firedrill(backup + "/").is_null());
  // An answer of false means that the node has no record. Saving must refuse it, or a later rejoin
  // would read false back as the node's details.
  node.record = false;
  EXPECT_THROW(store.save_current_node_details_for_firedrill(backup + "/"), PlatformError);

  node.record = {{"nodeId", "node-test"}, {"nodeName", "node2"}, {"status", "passive"}, {"role", "secondary"}};
  store.save_current_node_details_for_firedrill(backup + "/");
  EXPECT_EQ(store.get_current_node_details_for_firedrill(backup + "/").dump(), node.record.dump());
  // Both readers find the same saved file, whether or not the folder is given with a trailing
  // slash.
  EXPECT_EQ(store.get_current_node_details_for_suspend_cluster(backup).dump(), node.record.dump());
  EXPECT_EQ(store.read_config_file(backup + "/db_config.yml").dump(), node_config("node2").dump());
  EXPECT_EQ(mode_of(backup + "/db_config.yml"), 0600u);
  EXPECT_EQ(mode_of(backup + "/node_details.yml"), 0600u);
}

}  // namespace
}  // namespace ha::platform::local::testing
