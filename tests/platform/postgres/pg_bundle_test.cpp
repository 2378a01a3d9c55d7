// The PostgreSQL areas wired into the local platform, reached through the
// handler as the administration tool reaches them: settings file, node
// configuration, node table, details, with no password in the HA log.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/postgres/pg_node.h"
#include "utilities/ha/handler/handler.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/yaml.h"
#include "utilities/ha/platform/local/local_platform.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"

namespace ha::testing {
namespace {

using namespace ha::platform;
namespace fs = std::filesystem;

TEST(PgBundle, TheLocalPlatformUsesTheRealDatabase) {
  PgCluster& a = shared_cluster("a");
  admin(a).exec("DROP TABLE IF EXISTS ha_cluster_nodes");
  std::string dir = a.dir() + "/bundle";
  fs::create_directories(dir + "/conf");
  local::write_yaml_file(dir + "/conf/zelvo.yml", {{POSTGRES_SECTION, a.pg_config()},
                                                   {MQ_SECTION, {{MQ_HOST, "node1"}, {MQ_PWD, "mq-Secret-1"}}},
                                                   {ELASTICSEARCH_SECTION, {{ES_PORT, 9200}}},
                                                   {ARCHIVAL_SECTION, {{ARCHIVAL_HOST, "localhost"}}}});
  local::write_yaml_file(dir + "/platform.yml", {{"SELF_NODE_ID", "node-1"},
                                                 {"CONF_FILE", dir + "/conf/zelvo.yml"},
                                                 {"HA_LOG_FILE", dir + "/ha.log"},
                                                 {"SERVICE_MANAGER", "supervisor"},
                                                 {"SERVICE_STATE_DIR", dir + "/services"},
                                                 {"SERVICE_LOG_DIR", dir},
                                                 {"JOIN_BACKUP_DIR", dir + "/join_backup"},
                                                 {"DISCARDED_DATA_DIR", dir + "/discarded_data"},
                                                 {"PG_DATA_DIR", a.data_dir()},
                                                 {"PG_LOCAL_HOST", "127.0.0.1"},
                                                 {"PG_LOCAL_PORT", a.port()},
                                                 {"DEFAULT_PORT_PG", a.port()},
                                                 {"LIST_NODES_FILE", dir + "/list_nodes.json"},
                                                 {"REJOIN_SQL_FILE", dir + "/rejoin.sql"},
                                                 {"PG_INSTALL_PASSWORD_FILE", dir + "/pg_install_password"}});
  local::LocalPlatform local(local::load_settings(dir + "/platform.yml"));
  Platform& p = local.platform();

  handler::load(p);
  struct Unload {
    ~Unload() { handler::unload(); }
  } unload;
  handler::ZelvoHAHandler h;
  p.node.add_or_update_node("node1", {.role = "primary", .status = "active", .comment = "primary server"});
  EXPECT_TRUE(p.node.is_primary());
  h.update_node_name("node1-renamed");
  ::testing::internal::CaptureStdout();
  h.get_cluster_nodes(false, false, false, true);
  Value listed = Value::parse(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["nodeName"], "node1-renamed");
  EXPECT_TRUE(fs::exists(dir + "/list_nodes.json"));

  // The installation password, a per-node secret kept in an owner-only file.
  EXPECT_THROW(p.postgres.get_local_pg_install_password(), PlatformError);
  local::write_file_atomic(dir + "/pg_install_password", "Install-pw-9\n", 0600);
  EXPECT_EQ(p.postgres.get_local_pg_install_password(), "Install-pw-9");

  // The engine refreshed from the configuration file; the details name this node's server.
  p.engine.refresh_engine();
  EXPECT_EQ(p.node.get_cluster_node("node-1")[0]["nodeName"], "node1-renamed");
  EXPECT_NE(p.postgres.get_postgres_details_msg().find("primary"), std::string::npos);
  EXPECT_TRUE(p.postgres.can_connect_to_postgresql(a.pg_config()));

  // A failing connection is logged without the password it tried.
  Value wrong = a.pg_config();
  wrong[PG_PWD] = "Wrong-Secret-77";
  EXPECT_FALSE(p.postgres.can_connect_to_postgresql(wrong));
  p.postgres.verify_postgresql_credentials(wrong, true);
  std::string log = *local::read_file_if_exists(dir + "/ha.log");
  EXPECT_NE(log.find("could not be verified"), std::string::npos) << log;
  for (const std::string& secret : {a.password(), std::string("Wrong-Secret-77"), std::string("Install-pw-9")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace ha::testing
