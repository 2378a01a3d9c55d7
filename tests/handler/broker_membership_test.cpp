// The broker membership commands: join (with its temporary file), rejoin,
// leave and forget.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tests/support/handler_fixture.h"

namespace ha::testing {
namespace {

using handler::forget_mq_cluster_node;
using handler::join_mq_cluster;
using handler::leave_mq_cluster;
using handler::rejoin_mq_cluster;

// Drives the four broker membership commands against a fake platform and checks the vqadm command
// each one issues, the files it touches, and what it logs or prints. A join writes its
// configuration to a private temporary file, runs the command, removes the file and then creates
// the policies; a rejoin feeds a saved configuration into that same path. Leave and forget run one
// command and return even when it fails, whereas a failed join exits with 1. Command results are
// arrays of status, output and error text, and the first element decides between success and
// failure.
const Value kOk = Value::array({0, "joined output", ""});
// Any nonzero status counts as a failure. The output text differs from that of kOk, so the debug
// log shows which result was handled.
const Value kFailed = Value::array({2, "failed output", "error text"});

class BrokerMembership : public HandlerTest {
 protected:
  // The path of the temporary file of the only join so far.
  std::string join_file() const {
    // A failed EXPECT does not stop the function, so the empty list is handled before its first
    // element is read.
    auto created = fake.calls("create_private_file");
    EXPECT_EQ(created.size(), 1u) << fake.dump();
    return created.empty() ? std::string() : created[0].args["path"].get<std::string>();
  }
};

// The file must exist before the configuration is written into it, and must be gone before the
// policies are created. Comparing all nine operations fixes both orders.
TEST_F(BrokerMembership, JoinWritesAPrivateFileRunsTheCommandAndRemovesTheFile) {
  Value primary = sample_config("primary-host");
  // While the command runs the file exists, owner-only.
  unsigned mode_while_running = 0;
  bool existed_while_running = false;
  // The file is gone once the join returns, so its presence and mode can only be observed from
  // inside the command. The path is the last argument of the command line.
  fake.on("execute_cmd", [&](const Value& args) {
    std::string path = args["argv"].back().get<std::string>();
    existed_while_running = fake.files.count(path) > 0;
    // A file without a recorded mode yields 0, which fails the 0600 check below.
    mode_while_running = fake.file_modes.count(path) ? fake.file_modes[path] : 0;
    return kOk;
  });

  join_mq_cluster(primary, "active");

  const std::string path = join_file();
  // The name is the generated one, 32 lower-case hex digits, placed directly under /tmp.
  EXPECT_TRUE(std::regex_match(path, std::regex("/tmp/[0-9a-f]{32}\\.conf"))) << path;
  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"uuid4_hex", "create_private_file", "update_current_config",
                                                  "logger.info", "execute_cmd", "remove_file", "logger.debug",
                                                  "logger.info", "create_mq_ha_policies"}))
      << fake.dump();
  EXPECT_EQ(fake.args_of("update_current_config"), (Value{{"config", primary}, {"file_path", path}}));
  EXPECT_EQ(
      fake.args_of("execute_cmd"),
      (Value{{"argv", strings({"vqadm", "mq", "join-cluster", "--config-file", path})}, {"ignore_failure", true}}));
  EXPECT_EQ(fake.args_of("remove_file")["path"], path);
  EXPECT_TRUE(existed_while_running);
  EXPECT_EQ(mode_while_running, 0600u);
  EXPECT_EQ(fake.files.count(path), 0u);
  EXPECT_EQ(fake.log_texts("info"), (std::vector<std::string>{"Creating RabbitMQ cluster", S(mconsts_176)}));
  EXPECT_EQ(fake.log_texts("debug"), (std::vector<std::string>{"joined output"}));
  EXPECT_TRUE(fake.console_lines.empty());
}

// The status is compared exactly, so "Active" is not "active". The check comes before everything
// else: not even a file name is generated, and the rollback arguments make no difference.
TEST_F(BrokerMembership, JoinDoesNothingForAStatusOtherThanActive) {
  for (const char* status : {"passive", "Active", "ACTIVE", ""}) {
    SCOPED_TRACE(status);
    fake.journal.clear();
    EXPECT_EQ(exit_of([&] { join_mq_cluster(sample_config(), status, true, "/b"); }), std::nullopt);
    EXPECT_TRUE(fake.journal.empty()) << fake.dump();
  }
}

TEST_F(BrokerMembership, AFailedJoinExitsWithOrWithoutRollback) {
  // Both rounds expect the same exit, message and clean-up; only the rollback may differ.
  for (bool can_rollback : {false, true}) {
    SCOPED_TRACE(can_rollback);
    handler::load(fake.platform());  // a fresh rollback flag
    fake.clear_captures();
    fake.dirs = {"/join/backup"};
    // The current configuration and the node's own connection file are given different hosts, for
    // the round in which the rollback runs.
    fake.current_config = sample_config("primary-host");
    fake.config_files[fake.consts.DEFAULT_ZELVO_CONN_FILE] = sample_config("self-host");
    fake.returns("execute_cmd", kFailed);

    EXPECT_EQ(exit_of([&] { join_mq_cluster(sample_config("primary-host"), "active", can_rollback, "/join/backup"); }),
              1);

    const std::string path = join_file();
    EXPECT_EQ(fake.files.count(path), 0u);
    // The temporary file is removed before the failure is reported, and so before the rollback and
    // the exit.
    EXPECT_LT(fake.index_of("remove_file"), fake.index_of("print_error"));
    EXPECT_EQ(fake.console_texts("error"), (std::vector<std::string>{S(mconsts_174)}));
    EXPECT_EQ(fake.log_texts("debug").front(), "failed output");
    EXPECT_FALSE(fake.called("create_mq_ha_policies"));
    auto infos = fake.log_texts("info");
    // The success line is absent, though the opening line is still logged.
    EXPECT_EQ(std::count(infos.begin(), infos.end(), S(mconsts_176)), 0);
    EXPECT_EQ(handler::rollback_executed_at_least_once(), can_rollback);
    if (can_rollback) {
      // The rollback ran after the message, with the directory given.
      EXPECT_GT(fake.index_of("restore_default_conf_file"), fake.index_of("print_error"));
      EXPECT_EQ(fake.args_of("restore_postgresql_configuration")["directory"], "/join/backup");
    } else {
      EXPECT_FALSE(fake.called("restore_default_conf_file"));
    }
  }
}

// Leaving out the directory and passing an absent one are different requests. The first restores
// PostgreSQL from the default directory; the second still rolls back but skips the PostgreSQL
// restore.
TEST_F(BrokerMembership, TheRollbackGetsTheDefaultDirectoryOnlyWhenNoneIsPassed) {
  const std::string default_dir = handler::join_mq_cluster_default_backup_dir();
  // The default is the top backup directory with a "/" added. ASSERT stops the test here, since
  // the first case relies on this value.
  ASSERT_EQ(default_dir, fake.consts.SUSPEND_CLUSTER_BACKUP_DIR_TOP.get<std::string>() + "/");
  struct Case {
    const char* what;
    // A default argument applies only when the argument is left out of the call, so this flag
    // selects between two separate calls.
    bool pass_dir;
    Value dir;
    Value restored_from;  // absent: no PostgreSQL restore
  } cases[] = {
      {"not passed", false, Value(), default_dir},
      {"passed absent", true, Value(), Value()},
      {"passed", true, "/join/backup", "/join/backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    handler::load(fake.platform());
    fake.journal.clear();
    // Both directories exist in every case, so the outcome depends on the argument and not on what
    // is found on disk.
    fake.dirs = {fake.consts.SUSPEND_CLUSTER_BACKUP_DIR_TOP.get<std::string>(), "/join/backup"};
    fake.current_config = sample_config("primary-host");
    fake.config_files[fake.consts.DEFAULT_ZELVO_CONN_FILE] = sample_config("self-host");
    fake.returns("execute_cmd", kFailed);

    EXPECT_EQ(exit_of([&] {
                if (c.pass_dir)
                  join_mq_cluster(sample_config(), "active", true, c.dir);
                else
                  join_mq_cluster(sample_config(), "active", true);
              }),
              1);
    if (is_absent(c.restored_from)) {
      EXPECT_FALSE(fake.called("restore_postgresql_configuration"));
      EXPECT_TRUE(fake.called("restore_default_conf_file"));  // the rollback still ran
    } else {
      EXPECT_EQ(fake.args_of("restore_postgresql_configuration")["directory"], c.restored_from);
    }
  }
}

// The file never outlives the join, however it ends.
TEST_F(BrokerMembership, TheTemporaryFileIsRemovedWhenWritingOrRunningFails) {
  // The failures fall before, during and after the command, and one of them ends the process
  // instead of throwing. Each must leave exactly one removal behind.
  struct Case {
    const char* what;
    const char* failing_op;
    bool exits;
  } cases[] = {
      {"writing raises", "update_current_config", false},
      {"running raises", "execute_cmd", false},
      {"running ends the process", "execute_cmd", true},
      {"the policies raise", "create_mq_ha_policies", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new platform for each case keeps an injected failure from reaching the next one, and lets
    // the final check require that no file at all is left.
    FakePlatform local;
    handler::load(local.platform());
    local.journal.clear();
    if (c.exits)
      local.exits(c.failing_op, 3);
    else
      local.throws(c.failing_op, "boom");

    // The status 3 set above must come through unchanged; the join does not turn it into its own
    // status 1.
    if (c.exits) {
      EXPECT_EQ(exit_status_of([] { join_mq_cluster(sample_config(), "active"); }), 3);
    } else {
      EXPECT_THROW(join_mq_cluster(sample_config(), "active"), PlatformError);
    }
    auto created = local.calls("create_private_file");
    ASSERT_EQ(created.size(), 1u);
    const std::string path = created[0].args["path"];
    // One removal also holds when the policies fail. By then the file has already been removed on
    // the normal path, and the clean-up must not remove it a second time.
    EXPECT_EQ(local.calls("remove_file").size(), 1u) << local.dump();
    EXPECT_EQ(local.args_of("remove_file")["path"], path);
    EXPECT_TRUE(local.files.empty());
    EXPECT_LT(local.index_of("create_private_file"), local.index_of("update_current_config"));
    // The local platform is destroyed at the end of this round, so the handler has to let go of it
    // first.
    handler::unload();
  }
}

// Clean-up becomes the join's duty only once creation has succeeded. Removing the path after a
// failed creation could delete a file that belongs to someone else.
TEST_F(BrokerMembership, AFileThatCannotBeCreatedIsNeitherWrittenNorRemoved) {
  fake.throws("create_private_file", "file exists");
  EXPECT_THROW(join_mq_cluster(sample_config(), "active"), PlatformError);
  EXPECT_FALSE(fake.called("update_current_config"));
  EXPECT_FALSE(fake.called("remove_file"));  // it is not ours
  EXPECT_FALSE(fake.called("execute_cmd"));
}

// The generated name becomes part of a path under /tmp, so it is checked before any file is
// created. The first name has the right length of 32 but contains dots and slashes, the second has
// capital letters, and the third is too short.
TEST_F(BrokerMembership, ANameThatIsNotThirtyTwoHexDigitsIsRefused) {
  for (const char* name : {"../../etc/passwd0000000000000000", "ABCDEF0123456789ABCDEF0123456789", "abc"}) {
    SCOPED_TRACE(name);
    fake.journal.clear();
    fake.returns("uuid4_hex", name);
    EXPECT_THROW(join_mq_cluster(sample_config(), "active"), std::runtime_error);
    EXPECT_EQ(fake.ops(), (std::vector<std::string>{"uuid4_hex"}));
  }
}

// Existence is tested before reading, so a missing backup gives a clear message and status 1
// instead of a read error.
TEST_F(BrokerMembership, RejoinWithAMissingFileExitsWithoutReadingIt) {
  EXPECT_EQ(exit_of([] { rejoin_mq_cluster("active", "/var/backup/db_config.yml"); }), 1);
  EXPECT_EQ(fake.log_texts("info"),
            (std::vector<std::string>{"Rejoining using /var/backup/db_config.yml backup file"}));
  EXPECT_EQ(fake.console_texts("error"),
            (std::vector<std::string>{"Backup file /var/backup/db_config.yml not found to rejoin previous cluster"}));
  EXPECT_FALSE(fake.called("read_config_file"));
  EXPECT_FALSE(fake.called("execute_cmd"));
}

TEST_F(BrokerMembership, RejoinReadsTheSavedFileForEveryStatusButJoinsOnlyWhenActive) {
  const std::string file = "/var/backup/db_config.yml";
  Value saved = sample_config("old-primary");
  // The fake keeps the existence of a file and its parsed content apart, and a rejoin needs both.
  fake.files = {file};
  fake.config_files[file] = saved;

  // With "passive" the saved file is read, but the join behind it does nothing and the call
  // returns normally.
  EXPECT_EQ(exit_of([&] { rejoin_mq_cluster("passive", file); }), std::nullopt);
  EXPECT_EQ(fake.args_of("read_config_file")["conffile"], file);
  EXPECT_FALSE(fake.called("execute_cmd"));
  EXPECT_FALSE(fake.called("create_private_file"));

  // Without this, the checks below could be met by entries from the passive run.
  fake.journal.clear();
  rejoin_mq_cluster("active", file);
  // The join receives the configuration from the backup file, not the node's current one.
  EXPECT_EQ(fake.args_of("update_current_config")["config"], saved);
  EXPECT_TRUE(fake.called("create_mq_ha_policies"));

  // A failed rejoin exits without rollback.
  fake.journal.clear();
  fake.returns("execute_cmd", kFailed);
  EXPECT_EQ(exit_of([&] { rejoin_mq_cluster("active", file); }), 1);
  EXPECT_FALSE(handler::rollback_executed_at_least_once());
  EXPECT_FALSE(fake.called("restore_default_conf_file"));
}

// The interactive and backup flags act independently: the first decides whether --no-interaction
// is added, the second whether the configuration is saved. A failed command prints an error but
// does not exit.
TEST_F(BrokerMembership, LeaveRunsTheCommandOfItsModeAndReportsAFailure) {
  struct Case {
    bool interactive, take_backup;
    Value result;
    const char* command;
  } cases[] = {
      {true, false, kOk, "vqadm mq leave-cluster"},
      {false, true, kOk, "vqadm mq leave-cluster --no-interaction"},
      {true, true, kFailed, "vqadm mq leave-cluster"},
      {false, false, kFailed, "vqadm mq leave-cluster --no-interaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.take_backup ? " with backup" : ""));
    fake.clear_captures();
    fake.current_config = sample_config("self-host");
    fake.returns("execute_cmd", c.result);
    // kOk carries 0 and kFailed carries 2, so the expected messages follow from the result given
    // to the fake.
    const bool failed = c.result[0] != 0;

    EXPECT_EQ(exit_of([&] { leave_mq_cluster(c.interactive, c.take_backup); }), std::nullopt);

    EXPECT_EQ(fake.args_of("execute_cmd"), (Value{{"command_line", c.command}, {"ignore_failure", false}}));
    if (c.take_backup) {
      EXPECT_EQ(fake.args_of("save_yaml"),
                (Value{{"path", fake.consts.CONF_FILE + ".mq.bkp"}, {"config", fake.current_config}}));
      // The configuration is read and saved before the command runs, so the copy shows the state
      // from before the node left the cluster.
      EXPECT_LT(fake.index_of("save_yaml"), fake.index_of("execute_cmd"));
      EXPECT_LT(fake.index_of("read_config_file"), fake.index_of("save_yaml"));
    } else {
      EXPECT_FALSE(fake.called("save_yaml"));
      EXPECT_FALSE(fake.called("read_config_file"));
    }
    // The command output goes to the debug log on success and on failure alike.
    EXPECT_EQ(fake.log_texts("debug"), (std::vector<std::string>{c.result[1].get<std::string>()}));
    EXPECT_EQ(fake.console_texts("error"),
              failed ? std::vector<std::string>{S(mconsts_175)} : std::vector<std::string>{});
    std::vector<std::string> infos{"Leaving RabbitMQ cluster"};
    // The closing line is logged only on success; after a failure the opening line stands alone.
    if (!failed) infos.push_back(S(mconsts_177));
    EXPECT_EQ(fake.log_texts("info"), infos);
  }
}

TEST_F(BrokerMembership, LeaveWithoutArgumentsIsInteractiveWithoutBackup) {
  leave_mq_cluster();
  EXPECT_EQ(fake.ops_without({"logger.info", "logger.debug"}), (std::vector<std::string>{"execute_cmd"}));
  EXPECT_EQ(fake.args_of("execute_cmd")["command_line"], "vqadm mq leave-cluster");
}

// Unlike leave, this command is passed as a list of arguments. As with leave, a failure is printed
// and the call still returns.
TEST_F(BrokerMembership, ForgetRunsTheCommandOfItsModeAndReportsAFailure) {
  struct Case {
    bool is_interactive;
    Value result;
    std::vector<std::string> argv;
  } cases[] = {
      {false, kOk, {"vqadm", "mq", "forget-node", "--nodename", "rabbit@node2", "--no-interaction"}},
      {true, kOk, {"vqadm", "mq", "forget-node", "--nodename", "rabbit@node2"}},
      {false, kFailed, {"vqadm", "mq", "forget-node", "--nodename", "rabbit@node2", "--no-interaction"}},
      {true, kFailed, {"vqadm", "mq", "forget-node", "--nodename", "rabbit@node2"}},
  };
  for (const auto& c : cases) {
    // The length tells the modes apart in a failure trace: six arguments without interaction, five
    // with it.
    SCOPED_TRACE(c.argv.size());
    fake.clear_captures();
    fake.returns("execute_cmd", c.result);
    const bool failed = c.result[0] != 0;

    EXPECT_EQ(exit_of([&] { forget_mq_cluster_node("rabbit@node2", c.is_interactive); }), std::nullopt);

    EXPECT_EQ(fake.args_of("execute_cmd"), (Value{{"argv", strings(c.argv)}, {"ignore_failure", true}}));
    EXPECT_EQ(fake.log_texts("debug"), (std::vector<std::string>{c.result[1].get<std::string>()}));
    EXPECT_EQ(fake.console_texts("error"), failed
                                               ? std::vector<std::string>{format_message(mconsts_178, "rabbit@node2")}
                                               : std::vector<std::string>{});
    auto infos = fake.log_texts("info");
    EXPECT_EQ(infos.front(), "Forgetting node rabbit@node2");
    // The opening line is always there; the second line, which confirms the removal, needs a zero
    // status.
    EXPECT_EQ(infos.size(), failed ? 1u : 2u);
    if (!failed) {
      EXPECT_EQ(infos.back(), format_message(mconsts_179, "rabbit@node2"));
    }
  }
  fake.journal.clear();
  forget_mq_cluster_node("rabbit@node2");
  // Left out, the mode is non-interactive, the opposite of the default that leave uses.
  EXPECT_EQ(fake.args_of("execute_cmd")["argv"].back(), "--no-interaction");
}

// The name comes from the node table, which other nodes write.
TEST_F(BrokerMembership, ForgetPassesAHostileNodeNameAsExactlyOneArgumentWithoutAShell) {
  // The samples hold spaces, quotes, a line break and characters that a shell would expand or
  // split on. The last one looks like the option itself, yet must still arrive as the value after
  // --nodename.
  for (const std::string name : {"rabbit@node two", "rabbit@x; rm -rf /", "rabbit@$(reboot)", "rabbit@`id`",
                                 "rabbit@it's \"quoted\"", "rabbit@a\nb", "--nodename"}) {
    SCOPED_TRACE(name);
    fake.journal.clear();
    forget_mq_cluster_node(name);
    ASSERT_EQ(fake.count("execute_cmd"), 1u);
    Value args = fake.args_of("execute_cmd");
    EXPECT_FALSE(args.contains("command_line"));  // never a shell line
    // The name has to appear unchanged as one element between its option and --no-interaction.
    EXPECT_EQ(args["argv"], strings({"vqadm", "mq", "forget-node", "--nodename", name, "--no-interaction"}));
  }
}

}  // namespace
}  // namespace ha::testing
