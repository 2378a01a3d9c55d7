// vqadm ha firedrill and ha restore-after-firedrill on the fake platform.
#include <gtest/gtest.h>

#include "tests/handler/takeover_fixture.h"
#include "tests/support/vqadm_fixture.h"

namespace ha::testing {
namespace {

class VqadmHaFiredrill : public VqadmTest {
 protected:
  void SetUp() override {
    VqadmTest::SetUp();
    fake.consts.TEST_DR_BACKUP_DIR_TOP = "/srv/ha/drill_backup";
    fake.current_config = sample_config("node1");
  }
};

TEST_F(VqadmHaFiredrill, ARefusedDrillBecomesTheExitStatus) {
  EXPECT_EQ(run({"ha", "firedrill"}), 1);  // the node is no secondary
  EXPECT_EQ(fake.console_texts("error"), (std::vector<std::string>{std::string(mconsts_87)}));
  EXPECT_FALSE(fake.called("make_dirs"));
}

TEST_F(VqadmHaFiredrill, RunsTheDrillAndReportsAnErrorAsOneLine) {
  fake.returns("is_secondary", true);
  fake.throws("create_temp_slot", "the slot already exists");
  EXPECT_EQ(run({"ha", "firedrill"}), 1);
  EXPECT_EQ(fake.args_of("take_postgresql_configuration_backup")["directory"], "/srv/ha/drill_backup/");
  EXPECT_EQ(err.str(), "vqadm: error: the slot already exists\n");
}

TEST_F(VqadmHaFiredrill, ARestoreWithNothingSavedTellsTheOperatorAndSucceeds) {
  EXPECT_EQ(run({"ha", "restore-after-firedrill"}), 0);
  EXPECT_EQ(fake.console_texts("error"), (std::vector<std::string>{std::string(mconsts_86)}));
  EXPECT_EQ(err.str(), "");
}

TEST_F(VqadmHaFiredrill, RunsTheRestoreFromTheSavedDetails) {
  fake.returns("get_current_node_details_for_firedrill",
               Value{{"nodeId", "node-self"}, {"nodeName", "node2"}, {"status", "active"}});
  // No saved configuration in the backup directory: the read fails.
  EXPECT_EQ(run({"ha", "restore-after-firedrill"}), 1);
  EXPECT_EQ(fake.args_of("read_config_file")["conffile"], "/srv/ha/drill_backup//db_config.yml");
  EXPECT_EQ(err.str(), "vqadm: error: no configuration file at /srv/ha/drill_backup//db_config.yml\n");
}

TEST_F(VqadmHaFiredrill, RefusesArguments) {
  EXPECT_NE(run({"ha", "firedrill", "--yes"}), 0);
  EXPECT_NE(run({"ha", "restore-after-firedrill", "node2"}), 0);
  EXPECT_TRUE(fake.journal.empty());
}

// The whole drill through the takeover as built, on a secondary of a cluster
// whose primary still runs.
class VqadmHaFiredrillThroughTakeover : public VqadmOn<TakeoverTest> {
 protected:
  void SetUp() override {
    VqadmOn<TakeoverTest>::SetUp();
    fake.returns("is_secondary", true);
  }
};

TEST_F(VqadmHaFiredrillThroughTakeover, TheDrillTakeoverRunsBetweenTheSlotAndTheNodeTableCleanUp) {
  EXPECT_EQ(run({"ha", "firedrill"}), 0);
  EXPECT_EQ(err.str(), "");

  EXPECT_FALSE(fake.called("take_yes_no_input"));  // a drill asks nothing
  EXPECT_FALSE(fake.called("mark_other_nodes_as_faulted"));
  EXPECT_LT(fake.index_of("create_temp_slot"), fake.index_of("update_node"));
  EXPECT_LT(fake.index_of("start_all_zelvo_services"), fake.index_of("remove_other_node_entries_from_db"));
  // The takeover writes the drill's start line, the drill its end line, and
  // no takeover end line comes between.
  std::vector<std::string> info;
  for (const auto& l : fake.logs)
    if (l.level == "info" && l.text.find(" operation") != std::string::npos) info.push_back(l.text);
  EXPECT_EQ(info, (std::vector<std::string>{"Started the firedrill operation", "Completed the firedrill operation"}));
  EXPECT_EQ(fake.console_texts("note").back(), S(mconsts_73));
}

}  // namespace
}  // namespace ha::testing
