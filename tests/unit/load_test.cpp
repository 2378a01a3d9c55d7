/*
 * Tests what loading the handler module fixes in place and what a failed load leaves behind.
 * load() reads constants from the platform, extends the module search path and gets a logger; its
 * results are then reached through free functions, so the loaded state is shared by the whole
 * process. That is why the tests change constants both before and after the load.
 */
#include <gtest/gtest.h>

#include "tests/support/fake_platform.h"
#include "utilities/ha/handler/handler.h"

namespace ha::handler {
namespace {

using testing::FakePlatform;

class Load : public ::testing::Test {
 protected:
  // The loaded state would outlive the test object, so it is dropped here, before the fake it was
  // loaded from is destroyed.
  void TearDown() override { unload(); }
  FakePlatform fake;
};

TEST_F(Load, BuildsTheCommonFilesCommandFromTheNodeId) {
  fake.consts.SELF_NODE_ID = "node-7";
  load(fake.platform());
  const std::string literal =
      "vqadm ha add-command --async --handler-type file_handler --command-type copy_common_files "
      "--nodeId PRIMARY_NODE --target-node-id ";
  // The trailing blank is part of the 129 characters; the node id is appended straight after it.
  ASSERT_EQ(literal.size(), 129u);
  EXPECT_EQ(SHARE_COMMON_FILES_CMD(), literal + "node-7");
  // Built once: a later change of the id does not reach it.
  fake.consts.SELF_NODE_ID = "node-8";
  EXPECT_EQ(SHARE_COMMON_FILES_CMD(), literal + "node-7");
}

TEST_F(Load, AppendsTheTwoSearchPathEntriesInOrderEvenWhenPresent) {
  fake.search_path = {"/usr/lib/zelvo", "/opt/zelvo/scripts"};
  load(fake.platform());
  // The entry that was already there is kept and added again, so the list ends with a duplicate.
  EXPECT_EQ(fake.search_path, (std::vector<std::string>{"/usr/lib/zelvo", "/opt/zelvo/scripts", "/opt/zelvo-auth",
                                                         "/opt/zelvo/scripts"}));
}

TEST_F(Load, DoesNothingElse) {
  load(fake.platform());
  EXPECT_FALSE(rollback_executed_at_least_once());
  EXPECT_TRUE(fake.jobs.empty());
  // The exact journal shows that loading touches the platform just twice, in this order.
  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"module_search_path", "get_ha_logger"}));
  EXPECT_EQ(fake.args_of("get_ha_logger")["module_name"], "utilities.ha.handler");
}

TEST_F(Load, FixesTheDefaultBrokerBackupDirectory) {
  fake.consts.SUSPEND_CLUSTER_BACKUP_DIR_TOP = "/var/backup/suspend";
  load(fake.platform());
  fake.consts.SUSPEND_CLUSTER_BACKUP_DIR_TOP = "/elsewhere";
  // The value is taken at load time, with a slash appended; the later change does not show.
  EXPECT_EQ(join_mq_cluster_default_backup_dir(), "/var/backup/suspend/");
}

TEST_F(Load, FailsWithoutTextConstantsAndLeavesNothingLoaded) {
  struct Case {
    const char* what;
    Value self_id;
    Value suspend_top;
  } cases[] = {
      {"no node id", Value(), "/b"},
      {"numeric node id", 7, "/b"},
      {"no suspend directory", "n1", Value()},
      {"suspend directory not text", "n1", Value::array({"/b"})},
  };
  for (const auto& c : cases) {
    FakePlatform f;
    f.consts.SELF_NODE_ID = c.self_id;
    f.consts.SUSPEND_CLUSTER_BACKUP_DIR_TOP = c.suspend_top;
    EXPECT_THROW(load(f.platform()), std::runtime_error) << c.what;
    EXPECT_FALSE(is_loaded()) << c.what;
    // A handler can be constructed with nothing loaded; the failure comes when an operation is
    // called.
    ZelvoHAHandler h;
    EXPECT_THROW(h.firedrill(), platform::NotLoaded) << c.what;
    EXPECT_THROW(schedule_health_check(), platform::NotLoaded) << c.what;
  }
}

TEST_F(Load, FailsWhenTheLoggerCannotBeHad) {
  fake.throws("get_ha_logger", "no log file");
  EXPECT_THROW(load(fake.platform()), platform::PlatformError);
  EXPECT_FALSE(is_loaded());
}

TEST_F(Load, AFailedReloadDropsTheEarlierModule) {
  load(fake.platform());
  fake.consts.SELF_NODE_ID = Value();
  EXPECT_THROW(load(fake.platform()), std::runtime_error);
  // The earlier successful load is not kept as a fallback.
  EXPECT_FALSE(is_loaded());
}

}  // namespace
}  // namespace ha::handler
