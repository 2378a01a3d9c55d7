// vqadm ha join on the fake platform.
#include <gtest/gtest.h>

#include "tests/support/vqadm_fixture.h"

namespace ha::testing {
namespace {

class VqadmHaJoin : public VqadmTest {
 protected:
  void SetUp() override {
    VqadmTest::SetUp();
    fake.current_config = sample_config("self-host");
    fake.config_files["/root/primary.yml"] = sample_config("primary-host");
    fake.returns("execute_cmd", Value::array({0, "", ""}));
    fake.returns("configure_secondary_postgres", Value::array({"/b", "slot_self"}));
    fake.returns("is_vistrel_installed", true);
  }
};

TEST_F(VqadmHaJoin, JoinsWithThePrimarysConfigurationFile) {
  struct Case {
    const char* flag;
    const char* status;
    bool warned;
  } cases[] = {{"--passive", "passive", false}, {"--active", "active", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    handler::load(fake.platform());
    fake.journal.clear();
    fake.console_lines.clear();
    EXPECT_EQ(run({"ha", "join", c.flag, "--name", "self-name", "--config-file", "/root/primary.yml"}), 0) << err.str();
    EXPECT_EQ(fake.calls("read_config_file").at(0).args, (Value{{"conffile", "/root/primary.yml"}}));
    EXPECT_EQ(fake.args_of("get_ssh_config"), (Value{{"config", sample_config("primary-host")},
                                                     {"primary_node", nullptr},
                                                     {"primary_node_ssh_key", nullptr}}));
    const Value row = fake.args_of("add_or_update_node");
    EXPECT_EQ(row["node_name"], "self-name");
    EXPECT_EQ(row["status"], c.status);
    EXPECT_EQ(fake.console_texts("warning") == std::vector<std::string>{S(WARNING_JOIN_CLUSTER)}, c.warned);
    // The defaults: no fresh backup, an operator's join.
    EXPECT_EQ(fake.args_of("configure_secondary_postgres")["fetchfreshbackup"], false);
    EXPECT_EQ(fake.args_of("refresh_vistrel_config")["refresh_primary"], true);
  }
}

TEST_F(VqadmHaJoin, FreshBackupAndJoinsOverTheApi) {
  EXPECT_EQ(run({"ha", "join", "--active", "--name", "n", "--config-file", "/root/primary.yml", "--fetch-fresh-backup",
                 "--over-api"}),
            0)
      << err.str();
  EXPECT_EQ(fake.args_of("configure_secondary_postgres")["fetchfreshbackup"], true);
  EXPECT_FALSE(fake.called("stop_postgresql"));
  EXPECT_EQ(fake.args_of("refresh_vistrel_config")["refresh_primary"], false);
}

TEST_F(VqadmHaJoin, FetchesThePrimarysConfigurationOverSsh) {
  fake.returns("get_ssh_config", Value{{"host", "primary-host"}});
  fake.returns("get_primary_config_using_ssh", sample_config("primary-host"));
  EXPECT_EQ(run({"ha", "join", "--passive", "--name", "n", "--primary-node", "primary-host", "--primary-node-ssh-key",
                 "/root/.ssh/id_primary"}),
            0)
      << err.str();
  EXPECT_EQ(fake.calls("get_ssh_config").at(0).args, (Value{{"config", nullptr},
                                                            {"primary_node", "primary-host"},
                                                            {"primary_node_ssh_key", "/root/.ssh/id_primary"}}));
  EXPECT_TRUE(fake.called("whitelist_on_remote_server"));
}

TEST_F(VqadmHaJoin, RefusesIncompleteOrContradictoryOptions) {
  const std::vector<std::vector<std::string>> invocations = {
      {"ha", "join", "--name", "n", "--config-file", "/root/primary.yml"},
      {"ha", "join", "--passive", "--active", "--name", "n", "--config-file", "/root/primary.yml"},
      {"ha", "join", "--passive", "--config-file", "/root/primary.yml"},
      {"ha", "join", "--passive", "--name", "n"},
      {"ha", "join", "--passive", "--name", "n", "--primary-node", "p"},
      {"ha", "join", "--passive", "--name", "n", "--primary-node-ssh-key", "/k"},
      {"ha", "join", "--passive", "--name", "n", "--config-file", "/root/primary.yml", "--primary-node", "p",
       "--primary-node-ssh-key", "/k"},
  };
  for (const auto& args : invocations) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_NE(run(args), 0);
    EXPECT_TRUE(fake.journal.empty()) << fake.dump();
  }
}

TEST_F(VqadmHaJoin, AMissingConfigurationFileIsOneErrorLine) {
  EXPECT_EQ(run({"ha", "join", "--active", "--name", "n", "--config-file", "/nowhere.yml"}), 1);
  EXPECT_EQ(err.str(), "vqadm: error: no configuration file at /nowhere.yml\n");
  EXPECT_FALSE(fake.called("print_warning"));
}

TEST_F(VqadmHaJoin, AlreadyJoinedIsExitStatusZero) {
  fake.current_config[MQ_SECTION][MQ_HOST_PRIMARY] = "primary-host";
  fake.returns("is_passive", true);
  fake.returns("is_previous_joincluster_successfully_finished", true);
  EXPECT_EQ(run({"ha", "join", "--passive", "--name", "n", "--config-file", "/root/primary.yml"}), 0);
  EXPECT_EQ(fake.console_texts("note"), (std::vector<std::string>{S(mconsts_70)}));
  EXPECT_FALSE(fake.called("import_active_key_for_join_cluster"));
}

}  // namespace
}  // namespace ha::testing
