// The cluster command queue in a real PostgreSQL database, with two nodes
// sharing it the way a primary and a secondary share the primary's database.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/cluster/cluster_fixture.h"
#include "tests/platform/cluster/cluster_pg.h"
#include "utilities/ha/handler/handler.h"
#include "utilities/ha/platform/local/cluster/cluster_functions.h"

namespace ha::platform::local::testing {
namespace {

class QueueTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    std::filesystem::create_directories(dir / "conf");
    Value config = config_with_primary("node1");
    config[POSTGRES_SECTION] = pg.pg_config();
    write_yaml_file(dir / "conf/zelvo.yml", config);
    Value doc = read_yaml_file(settings_file);
    const Value extra = pg.settings();
    for (const auto& [key, value] : extra.items()) doc[key] = value;
    write_yaml_file(settings_file, doc);
    doc["SELF_NODE_ID"] = "node-2";
    other_settings = dir / "platform-node2.yml";
    write_yaml_file(other_settings, doc);
  }
  void TearDown() override {
    ha::handler::unload();
    ClusterTest::TearDown();
  }
  LocalPlatform& node2() {
    if (!node2_) node2_ = std::make_unique<LocalPlatform>(load_settings(other_settings));
    return *node2_;
  }
  // Runs a built tool as this node (its settings) and gives its exit code; output in `out`.
  int tool(std::vector<std::string> argv, std::string* out = nullptr) {
    Command c;
    c.argv = std::move(argv);
    c.env = {{kSettingsPathVariable, settings_file}};
    const CommandResult r = run_command(c).result;
    if (out) *out = r.out + r.err;
    return r.code;
  }
  std::string rows(const std::string& sql) { return pg.psql(sql); }

  TestPostgres pg;
  std::string other_settings;

 private:
  std::unique_ptr<LocalPlatform> node2_;
};

TEST_F(QueueTest, ACommandForTheOtherNodesRunsOnceOnEachAndNeverOnItsSource) {
  platform().node.add_cluster_command("perform-allow-list", "vqadm ha allowlist --nodes db1,db2");
  EXPECT_THROW(platform().node.add_cluster_command("perform-allow-list", "vqadm ha allowlist --nodes db1;reboot"),
               CommandRefused);
  EXPECT_THROW(platform().node.add_cluster_command("reboot", "reboot"), CommandRefused);
  EXPECT_EQ(rows("SELECT count(*) FROM ha_cluster_commands"), "1\n");

  EXPECT_EQ(ClusterFunctions(local()).run_pending_commands(), 0);
  EXPECT_TRUE(vqadm_args().empty());

  EXPECT_EQ(ClusterFunctions(node2()).run_pending_commands(), 1);
  EXPECT_EQ(vqadm_args(), (std::vector<std::string>{"ha", "allowlist", "--nodes", "db1,db2"}));
  EXPECT_EQ(rows("SELECT node_id, exit_code, output, finished_at IS NOT NULL FROM ha_cluster_command_runs"),
            "node-2|0|vqadm ran\n|t\n");
  EXPECT_EQ(ClusterFunctions(node2()).run_pending_commands(), 0);  // taken once
  EXPECT_EQ(vqadm_args().size(), 4u);
}

TEST_F(QueueTest, ARowThatIsNoKnownCommandIsRecordedAsRefusedAndNeverRun) {
  platform().node.add_cluster_command("perform-allow-list", "vqadm ha allowlist --nodes db1");  // makes the tables
  const std::string marker = dir / "pwned";
  rows(
      "INSERT INTO ha_cluster_commands (command_id, handler_type, command, source_node_id) VALUES "
      "('shell', 'cluster', 'touch " +
      marker +
      "', 'node-test'), "
      "('perform-allow-list', 'cluster', 'vqadm ha allowlist --nodes db1; touch " +
      marker +
      "', 'node-test'), "
      "('refresh-config', 'hamanager', 'touch " +
      marker + "', 'node-test')");
  EXPECT_EQ(ClusterFunctions(node2()).run_pending_commands(), 4);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(vqadm_args().size(), 4u);  // only the genuine allow-list ran
  EXPECT_EQ(rows("SELECT r.exit_code, c.command_id FROM ha_cluster_command_runs r JOIN ha_cluster_commands c "
                 "ON c.id = r.command WHERE r.output LIKE 'refused: %' ORDER BY c.id"),
            "126|shell\n126|perform-allow-list\n126|refresh-config\n");
}

TEST_F(QueueTest, TheToolsQueueTheCommandsTheHandlerRuns) {
  std::string out;
  // refresh_config's two lines: once for the other nodes, once for this node.
  EXPECT_EQ(
      tool({HAMANAGER_PROGRAM, "add-command", "--async", "--commandId", "refresh-config", "--command", "echo '' "},
           &out),
      0)
      << out;
  EXPECT_EQ(tool({HAMANAGER_PROGRAM, "add-command", "--async", "--commandId", "refresh-config", "--command", "echo '' ",
                  "--nodeId", "node-2"},
                 &out),
            0)
      << out;
  EXPECT_EQ(
      tool({HAMANAGER_PROGRAM, "add-command", "--async", "--commandId", "refresh-config", "--command", "reboot"}, &out),
      1);
  EXPECT_NE(out.find("no command but the no-op echo"), std::string::npos) << out;
  EXPECT_EQ(rows("SELECT command_id, handler_type, node_id, source_node_id, source_host = '" +
                 platform().host.get_fqdn() + "' FROM ha_cluster_commands ORDER BY id"),
            "refresh-config|hamanager||node-test|t\n"
            "refresh-config|hamanager|node-2|node-test|t\n");

  // node-2 is not the primary: it runs the two refreshes, and this node (not the primary yet) none.
  EXPECT_EQ(ClusterFunctions(node2()).run_pending_commands(), 2);
  EXPECT_EQ(rows("SELECT count(*) FROM ha_cluster_command_runs WHERE exit_code = 0"), "2\n");
  EXPECT_EQ(ClusterFunctions(local()).run_pending_commands(), 0);
}

TEST_F(QueueTest, AJoiningNodeAsksThePrimaryForTheCommonFilesAndThePrimaryCopiesThem) {
  platform().node.add_or_update_node(
      "node1", {.role = VQConstants::VQ_NODE_ROLE_PRIMARY, .status = VQConstants::VQ_NODE_ACTIVE, .comment = ""});
  ASSERT_TRUE(platform().node.is_primary());
  std::filesystem::create_directories(dir / "conf/common");
  spit(dir / "conf/common/banner.txt", "the cluster's banner");

  // The joining node-2 runs the handler's command line as the join does: split into words, no shell.
  ha::handler::load(node2().platform());
  std::vector<std::string> share = split_command_line(ha::handler::SHARE_COMMON_FILES_CMD());
  ASSERT_EQ(share.at(0), "vqadm");
  share[0] = VQADM_BINARY;
  std::string out;
  const std::string settings_of_node1 = settings_file;
  settings_file = other_settings;  // the tool runs as node-2
  EXPECT_EQ(tool(share, &out), 0) << out;
  settings_file = settings_of_node1;
  EXPECT_EQ(rows("SELECT command_id, handler_type, node_id, target_node_id, source_node_id FROM ha_cluster_commands"),
            "copy_common_files|file_handler|PRIMARY_NODE|node-2|node-2\n");

  EXPECT_EQ(ClusterFunctions(node2()).run_pending_commands(), 0);  // for the primary only
  EXPECT_EQ(ClusterFunctions(local()).run_pending_commands(), 1);
  EXPECT_EQ(rows("SELECT node_id, exit_code FROM ha_cluster_command_runs"), "node-test|0\n");
  // The stand-in ssh puts the "remote" side in the other tree: the files reached node-2 by its host name.
  EXPECT_EQ(slurp(primary / "conf/common/banner.txt"), "the cluster's banner");
  EXPECT_EQ(ssh_runs().at(0)[ssh_runs()[0].size() - 2], platform().host.get_fqdn());
}

TEST_F(QueueTest, ACommandForThePrimaryRunsOnceWhicheverNodeIsThePrimary) {
  platform().node.add_or_update_node(
      "node1", {.role = VQConstants::VQ_NODE_ROLE_PRIMARY, .status = VQConstants::VQ_NODE_ACTIVE, .comment = ""});
  node2().node().add_or_update_node(
      "node2", {.role = VQConstants::VQ_NODE_ROLE_SECONDARY, .status = VQConstants::VQ_NODE_ACTIVE, .comment = ""});
  ClusterCommand refresh{"refresh-config", "hamanager", "echo '' ", std::string(kPrimaryNode), std::nullopt, "", ""};
  ClusterFunctions(node2()).queue_command(refresh);
  EXPECT_EQ(ClusterFunctions(node2()).run_pending_commands(), 0);
  EXPECT_EQ(ClusterFunctions(local()).run_pending_commands(), 1);

  // node-2 takes over: it sees the old primary's runs in its copy of the queue and runs nothing again.
  platform().node.add_or_update_node(
      "node1", {.role = VQConstants::VQ_NODE_ROLE_SECONDARY, .status = VQConstants::VQ_NODE_ACTIVE, .comment = ""});
  node2().node().add_or_update_node(
      "node2", {.role = VQConstants::VQ_NODE_ROLE_PRIMARY, .status = VQConstants::VQ_NODE_ACTIVE, .comment = ""});
  ASSERT_TRUE(node2().node().is_primary());
  EXPECT_EQ(ClusterFunctions(node2()).run_pending_commands(), 0);
  EXPECT_EQ(rows("SELECT node_id, exit_code FROM ha_cluster_command_runs"), "node-test|0\n");
  // A command for the primary queued now runs on the new one.
  ClusterFunctions(local()).queue_command(refresh);
  EXPECT_EQ(ClusterFunctions(local()).run_pending_commands(), 0);
  EXPECT_EQ(ClusterFunctions(node2()).run_pending_commands(), 1);
}

TEST_F(QueueTest, ARunWhoseRunnerDiedIsMarkedFailedAfterTheLimit) {
  platform().node.add_cluster_command("refresh-config", "echo '' ");  // for node-2
  platform().node.add_cluster_command("refresh-config", "echo '' ");
  // node-2's runner took both and died; one of them long ago.
  rows(
      "INSERT INTO ha_cluster_command_runs (command, node_id, started_at) SELECT id, 'node-2', now() - "
      "CASE WHEN id = (SELECT min(id) FROM ha_cluster_commands) THEN interval '2 hours' ELSE interval '1 minute' END"
      " FROM ha_cluster_commands");
  EXPECT_EQ(ClusterFunctions(node2()).run_pending_commands(), 0);
  EXPECT_EQ(rows("SELECT exit_code, finished_at IS NOT NULL, output LIKE 'not finished within 1800 s%' FROM "
                 "ha_cluster_command_runs ORDER BY command"),
            "124|t|t\n|f|f\n");
}

}  // namespace
}  // namespace ha::platform::local::testing
