// suspend_cluster and resume_cluster on the fake platform. The leave and the
// join entry points they call are replaced by recorders that enter the fake's
// journal, so the order of saving, leaving, joining and cleaning up shows in
// one place.
#include <gtest/gtest.h>

#include "tests/support/handler_fixture.h"
#include "tests/support/recording_handler.h"

namespace ha::testing {
namespace {

using Ops = std::vector<std::string>;

constexpr const char* kTop = "/var/lib/zelvo/ha/suspend_cluster_backup";
// Both forms are needed: the handler uses the form with the final "/" for saving and loading, and
// the bare kTop for the removal command.
const std::string kWorking = std::string(kTop) + "/";
constexpr const char* kSuspendQuestion = "Do you want to suspend the cluster? (yes/no):";
constexpr const char* kResumeQuestion = "Do you want to resume the cluster? (yes/no):";

// Each test starts from a node whose suspension has already been saved, so resume works without a
// suspend before it. Tests then override single return values to reach the other branches.
class SuspendResume : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // The configuration that followed the primary, saved by the suspension.
    saved_config = sample_config("node1");
    // The key has one "/" before the file name while the handler asks with two, so the fake's
    // lookup has to treat both spellings as the same file.
    fake.config_files[kWorking + "db_config.yml"] = saved_config;
    // The id has to equal the fake's SELF_NODE_ID or resume refuses. The name "node2" is what the
    // join receives as its node, and "active" selects the active join.
    fake.returns("get_current_node_details_for_suspend_cluster", node_record("node-self", "node2", "active"));
    fake.returns("get_primary_slot_name_from_conf_file", "slot_node2");
  }

  // The result is nullopt when the handler returns normally and the exit code when it ends the
  // process. Other exceptions pass through, which is what lets tests wrap this call in
  // EXPECT_THROW.
  std::optional<int> suspend(bool interactive) {
    return exit_of([&] { handler.suspend_cluster(interactive); });
  }
  std::optional<int> resume(bool interactive) {
    return exit_of([&] { handler.resume_cluster(interactive); });
  }
  // Tells which join entry point the journal holds, or "" when neither was called. The passive one
  // is looked up first, so a journal holding both would report only that one.
  std::string joined() const {
    for (const char* op : {"configure_as_passive_secondary", "configure_as_active_secondary"})
      if (fake.called(op)) return op;
    return "";
  }

  RecordingHandler handler{fake};
  // Kept as a member so that tests can compare the configuration handed to the join with the one
  // that was saved.
  Value saved_config;
};

// ---- the questions ----

TEST_F(SuspendResume, OnlyNoStopsTheSuspensionAndOnlyYesLetsTheResumeGoOn) {
  // The two questions treat unclear answers in opposite ways. Suspension stops only on "no" in any
  // letter case, so "n" or an empty answer goes on. Resume needs "yes" in any letter case and does
  // not trim, so "y" and " yes" both stop it.
  struct Case {
    const char* answer;
    bool suspend_goes_on;
    bool resume_goes_on;
  } cases[] = {
      {"", true, false},    {"y", true, false},   {"n", true, false},    {"N", true, false},
      {"no", false, false}, {"NO", false, false}, {"No", false, false},  {"YES", true, true},
      {"yes", true, true},  {"yEs", true, true},  {" yes", true, false}, {"maybe", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("answer '") + c.answer + "'");

    // Empties the journal so that the checks below see only the next call. The return values
    // scripted in SetUp survive this, which is why the resume further down still finds its saved
    // details.
    fake.clear_captures();
    fake.answers = {c.answer};
    // Declining is an ordinary return, not a process exit, so the result is nullopt for every
    // answer in the table.
    EXPECT_EQ(suspend(true), std::nullopt);
    EXPECT_EQ(fake.calls("take_yes_no_input").at(0).args,
              (Value{{"warning", nullptr}, {"validation_msg", kSuspendQuestion}}));
    if (c.suspend_goes_on) {
      EXPECT_EQ(fake.args_of("leavecluster"), (Value{{"interactive", true}, {"is_suspend_cluster", true}}));
    } else {
      // The role check comes before the question, and the start message is logged only after
      // consent, so a declined suspension leaves exactly these two entries.
      EXPECT_EQ(fake.ops(), (Ops{"is_primary", "take_yes_no_input"}));
    }

    fake.clear_captures();
    fake.answers = {c.answer};
    EXPECT_EQ(resume(true), std::nullopt);
    if (c.resume_goes_on) {
      EXPECT_EQ(fake.calls("take_yes_no_input").at(0).args,
                (Value{{"warning", nullptr}, {"validation_msg", kResumeQuestion}}));
      EXPECT_EQ(joined(), "configure_as_active_secondary");
    } else {
      // Asked before anything is read; nothing is logged.
      EXPECT_EQ(fake.ops(), (Ops{"take_yes_no_input"}));
    }
  }
}

TEST_F(SuspendResume, WithoutInteractionNothingIsAsked) {
  // Either answer would stop its operation if it were asked for, so reaching the leave and the
  // join shows that no answer was used.
  fake.answers = {"no", "no"};
  EXPECT_EQ(suspend(false), std::nullopt);
  EXPECT_EQ(fake.args_of("leavecluster"), (Value{{"interactive", false}, {"is_suspend_cluster", true}}));
  EXPECT_EQ(resume(false), std::nullopt);
  EXPECT_EQ(joined(), "configure_as_active_secondary");
  EXPECT_FALSE(fake.called("take_yes_no_input"));
}

// ---- suspend ----

TEST_F(SuspendResume, APrimaryIsRefusedBeforeAnyQuestion) {
  for (bool interactive : {true, false}) {
    SCOPED_TRACE(interactive ? "interactive" : "not interactive");
    fake.clear_captures();
    fake.returns("is_primary", true);
    // A consenting answer is ready, so the refusal can only come from the role check.
    fake.answers = {"yes"};
    EXPECT_EQ(suspend(interactive), 1);
    // The whole journal is compared, which also shows that a refused primary logs no start message
    // and touches no directory.
    EXPECT_EQ(fake.ops(), (Ops{"is_primary", "print_note"}));
    EXPECT_EQ(fake.console_texts("note"), (std::vector<std::string>{std::string(MSG_SUSPEND_CLUSTER_NOT_ALLOWED)}));
  }
}

// The order matters because resume depends on what is saved here: the node details choose the
// join, and the copied files supply the configuration and the slot. The leave goes on to promote
// the node, so both have to be stored first.
TEST_F(SuspendResume, SuspensionSavesTheDetailsThenTheBackupThenLeaves) {
  struct Case {
    const char* what;
    bool dir_exists;
    Ops expected;
  } cases[] = {
      {"new directory",
       false,
       {"is_primary", "logger.info", "is_dir", "make_dirs", "assign_owner_perm",
        "save_current_node_details_for_suspend_cluster", "take_postgresql_configuration_backup", "leavecluster",
        "print_note", "logger.info"}},
      // An earlier suspension's directory is used as it is: not given owner and permissions again.
      {"directory left from before",
       true,
       {"is_primary", "logger.info", "is_dir", "save_current_node_details_for_suspend_cluster",
        "take_postgresql_configuration_backup", "leavecluster", "print_note", "logger.info"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    // The directory set is state of its own beside the journal, so each row sets it explicitly
    // instead of relying on what the row before left.
    fake.dirs.clear();
    // Entered without the final "/" although the handler asks for kWorking, so the fake has to
    // match the two forms.
    if (c.dir_exists) fake.dirs.insert(kTop);
    EXPECT_EQ(suspend(false), std::nullopt);
    EXPECT_EQ(fake.ops(), c.expected);
    EXPECT_EQ(fake.args_of("is_dir")["path"], kWorking);
    if (!c.dir_exists) {
      EXPECT_EQ(fake.args_of("make_dirs")["path"], kWorking);
      EXPECT_EQ(fake.args_of("assign_owner_perm")["path"], kWorking) << "the working path, with its '/'";
    }
    EXPECT_EQ(fake.args_of("save_current_node_details_for_suspend_cluster")["directory"], kWorking);
    // The data directory is left out of the backup, while the certificates are included.
    EXPECT_EQ(fake.args_of("take_postgresql_configuration_backup"),
              (Value{{"directory", kWorking}, {"include_data_dir", false}, {"backup_mq_cert", true}}));
    EXPECT_EQ(fake.log_texts("info"), (std::vector<std::string>{"Started the suspend-cluster operation",
                                                                "Completed the suspend-cluster operation"}));
    EXPECT_EQ(fake.console_texts("note"), (std::vector<std::string>{std::string(MSG_PERFORM_RESUME_CLUSTER)}));
  }
}

TEST_F(SuspendResume, AFailedSavingStepStopsTheSuspensionBeforeTheLeave) {
  for (const char* op :
       {"make_dirs", "save_current_node_details_for_suspend_cluster", "take_postgresql_configuration_backup"}) {
    SCOPED_TRACE(op);
    fake.clear_captures();
    // The failure is used up by one call, so in the next round only that round's own step fails.
    fake.throws_once(op, "disk full");
    EXPECT_THROW(suspend(false), PlatformError);
    EXPECT_FALSE(fake.called("leavecluster"));
    // The closing note is printed only after the leave has returned, so a suspension that broke
    // off must not show it.
    EXPECT_TRUE(fake.console_texts("note").empty());
    EXPECT_EQ(fake.log_texts("info"), (std::vector<std::string>{"Started the suspend-cluster operation"}));
  }
}

TEST_F(SuspendResume, TheRealLeaveRunsInSuspensionModeWithoutAnotherQuestion) {
  // Nothing is replaced in this handler, so suspend_cluster runs on into its own leavecluster,
  // which needs the configuration and the node record set below.
  handler::ZelvoHAHandler plain;
  fake.current_config = sample_config("node1");
  fake.returns("get_node_from_db_or_list_node_file", node_record("node-self", "node2", "active"));
  // The second answer is a trap: if the leave asked again, it would take "no" and the count below
  // would be 2.
  fake.answers = {"yes", "no"};
  EXPECT_EQ(exit_of([&] { plain.suspend_cluster(true); }), std::nullopt);
  EXPECT_EQ(fake.count("take_yes_no_input"), 1u);
  EXPECT_FALSE(fake.called("get_cluster_nodes")) << "no membership check when suspending";
  const auto updates = fake.calls("update_node");
  // An assertion that ends the test, because calling back() on an empty list is undefined.
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back().args["comment"], "Cluster membership suspended at 2027-01-01 00:00:00");
  EXPECT_LT(fake.index_of("take_postgresql_configuration_backup"), fake.index_of("promote_as_master"));
  EXPECT_EQ(fake.log_texts("info").back(), "Completed the suspend-cluster operation");
  // The leave run as part of a suspension must leave its own completion message out, so the log
  // closes with the suspension's message only.
  for (const auto& line : fake.log_texts("info")) EXPECT_NE(line, "Completed the leave-cluster operation");
}

// ---- resume ----

TEST_F(SuspendResume, AResumeWithoutThisNodesDetailsIsRefusedAfterTheQuestion) {
  // In the last row the saved id is the number 7 and the node's own id is the text "7". They count
  // as different because the comparison does not convert between types.
  struct Case {
    const char* what;
    Value saved;
    std::string self_id;
  } cases[] = {
      {"nothing saved", Value(), "node-self"},
      {"another node's details", node_record("node-other", "node3", "active"), "node-self"},
      {"the id in another form", node_record(7, "node2", "active"), "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    fake.consts.SELF_NODE_ID = c.self_id;
    fake.returns("get_current_node_details_for_suspend_cluster", c.saved);
    fake.answers = {"yes"};
    // Unlike the refusal of a primary, which exits with 1, this one prints an error and returns.
    EXPECT_EQ(resume(true), std::nullopt) << "the process is not ended";
    EXPECT_EQ(fake.ops(), (Ops{"take_yes_no_input", "get_current_node_details_for_suspend_cluster", "print_error"}));
    EXPECT_EQ(fake.args_of("get_current_node_details_for_suspend_cluster")["directory"], kWorking);
    EXPECT_EQ(fake.console_texts("error"), (std::vector<std::string>{std::string(MSG_RESUME_CLUSTER_NOT_ALLOWED)}));
  }
}

TEST_F(SuspendResume, DamagedSavedDetailsAreAnErrorBeforeTheJoin) {
  // The id is checked before the start message and the other fields are read after it. A row
  // without nodeId therefore logs nothing, while a missing nodeName or status fails with one
  // message already logged.
  struct Case {
    const char* what;
    Value saved;
    bool logged_start;
  } cases[] = {
      {"no nodeId", Value{{"nodeName", "node2"}, {"status", "active"}}, false},
      // Tested for absence, not for truth: an empty mapping is there, and
      // its missing id is an error.
      {"an empty mapping", Value::object(), false},
      {"no nodeName", Value{{"nodeId", "node-self"}, {"status", "active"}}, true},
      {"no status", Value{{"nodeId", "node-self"}, {"nodeName", "node2"}}, true},
      {"a nodeName that is no text", node_record("node-self", nullptr, "active"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    fake.returns("get_current_node_details_for_suspend_cluster", c.saved);
    EXPECT_ANY_THROW(resume(false));
    if (is_absent(c.saved.value("nodeId", Value()))) {
      // This second run adds to the same journal. The log count below still holds, because rows
      // without an id log nothing in either run.
      EXPECT_THROW(resume(false), KeyError);
      EXPECT_FALSE(fake.called("print_error")) << "not taken for details that are missing";
    }
    EXPECT_EQ(joined(), "");
    EXPECT_FALSE(fake.called("execute_cmd"));
    EXPECT_EQ(fake.log_texts("info").size(), c.logged_start ? 1u : 0u);
  }
}

// Only the exact text "passive" leads to the passive join; anything else joins as active. The join
// gets the constant, not the saved text: "faulted" and "PASSIVE" both arrive as "active".
TEST_F(SuspendResume, TheSavedStatusChoosesTheJoinAndTheConstantIsHandedOver) {
  struct Case {
    Value status;
    std::string entry;
    std::string status_passed;
  } cases[] = {
      {"passive", "configure_as_passive_secondary", "passive"},
      {"active", "configure_as_active_secondary", "active"},
      {"faulted", "configure_as_active_secondary", "active"},
      {"PASSIVE", "configure_as_active_secondary", "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text_form(c.status));
    fake.clear_captures();
    fake.returns("get_current_node_details_for_suspend_cluster", node_record("node-self", "node2", c.status));
    EXPECT_EQ(resume(false), std::nullopt);
    // Ends the test on a wrong entry point, since the next check reads the arguments of that very
    // call.
    ASSERT_EQ(joined(), c.entry);
    EXPECT_EQ(fake.args_of(c.entry),
              join_args(saved_config, "node2", c.status_passed,
                        {.use_replication_slot = true, .skip_local_backup = true, .resume_cluster = true}));
  }
}

// The flag depends on whether a slot name is present, not on its content: an empty name still
// turns the slot on, and only an absent value turns it off.
TEST_F(SuspendResume, TheSlotIsReadFromTheSavedPostgresqlConf) {
  struct Case {
    const char* what;
    Value slot;
    bool use_replication_slot;
  } cases[] = {
      {"a slot name", "slot_node2", true},
      {"an empty name", "", true},
      {"no slot", Value(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    fake.returns("get_primary_slot_name_from_conf_file", c.slot);
    EXPECT_EQ(resume(false), std::nullopt);
    // Both saved files are named with a doubled "/".
    EXPECT_EQ(fake.args_of("read_config_file")["conffile"], kWorking + "/db_config.yml");
    EXPECT_EQ(fake.args_of("get_primary_slot_name_from_conf_file")["path"], kWorking + "/postgresql.conf");
    EXPECT_EQ(fake.args_of("configure_as_active_secondary")["use_replication_slot"], c.use_replication_slot);
  }
}

TEST_F(SuspendResume, AResumeJoinsThenRemovesTheBackupAndRefreshesMonitoring) {
  EXPECT_EQ(resume(false), std::nullopt);
  // The second "logger.info" is the removal message. It comes before execute_cmd, so it announces
  // the removal and does not confirm it.
  EXPECT_EQ(fake.ops(), (Ops{"get_current_node_details_for_suspend_cluster", "logger.info", "read_config_file",
                             "get_primary_slot_name_from_conf_file", "configure_as_active_secondary", "logger.info",
                             "execute_cmd", "refresh_vistrel_config", "logger.info"}));
  // The top path, without "/", and the command as the one argument.
  EXPECT_EQ(fake.args_of("execute_cmd"), (Value{{"command_line", std::string("rm -rf ") + kTop}}));
  EXPECT_EQ(fake.args_of("refresh_vistrel_config"), Value::object());
  EXPECT_EQ(fake.log_texts("info"), (std::vector<std::string>{"Started the resume-cluster operation",
                                                              std::string(MSG_REMOVE_SUSPEND_CLUSTER_BACKUP_DIR),
                                                              std::string(MSG_SUCCESS_RESUME_CLUSTER)}));
}

TEST_F(SuspendResume, AFailedRemovalIsNotReported) {
  // The command reports failure through a non-zero status in its result, not by throwing, so
  // resume runs on to the refresh and its success message.
  fake.returns("execute_cmd", Value::array({1, "", "rm: cannot remove"}));
  EXPECT_EQ(resume(false), std::nullopt);
  EXPECT_TRUE(fake.called("refresh_vistrel_config"));
  EXPECT_EQ(fake.log_texts("info").back(), MSG_SUCCESS_RESUME_CLUSTER);
  EXPECT_TRUE(fake.console_lines.empty());
}

// The backup is removed only after the join has returned. Exit code 0 also ends the process inside
// the join, so it keeps the directory just as a failure does.
TEST_F(SuspendResume, AJoinThatEndsTheProcessOrFailsLeavesTheBackupDirectory) {
  struct Case {
    const char* what;
    std::function<void()> script;
    std::optional<int> exit;
  } cases[] = {
      {"join fails", [&] { fake.exits("configure_as_active_secondary", 1); }, 1},
      {"nothing to do", [&] { fake.exits("configure_as_active_secondary", 0); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    // Run after the captures are cleared, and it replaces the exit code scripted by the row
    // before.
    c.script();
    EXPECT_EQ(resume(false), c.exit);
    EXPECT_FALSE(fake.called("execute_cmd"));
    EXPECT_FALSE(fake.called("refresh_vistrel_config"));
    EXPECT_EQ(fake.log_texts("info"), (std::vector<std::string>{"Started the resume-cluster operation"}));
  }
  fake.clear_captures();
  // Here the join throws instead of exiting, and the exception reaches the caller with the
  // directory still in place.
  fake.throws("configure_as_active_secondary", "primary unreachable");
  EXPECT_THROW(resume(false), PlatformError);
  EXPECT_FALSE(fake.called("execute_cmd"));
}

// The path is quoted for the shell. Unquoted, a space would split it into two arguments and ";"
// would start a second command. A quote inside the path closes the quoted text, adds an escaped
// quote and opens it again, so /tmp/it's becomes '/tmp/it'\''s'. The plain kTop in the earlier
// test needs no quotes.
TEST_F(SuspendResume, ABackupPathThatIsNoPlainWordStaysOneWordOfTheRemoval) {
  struct Case {
    std::string top;
    std::string command;
  } cases[] = {
      {"/var/lib/zelvo/ha/suspend backup", "rm -rf '/var/lib/zelvo/ha/suspend backup'"},
      {"/tmp/x;reboot", "rm -rf '/tmp/x;reboot'"},
      {"/tmp/it's", "rm -rf '/tmp/it'\\''s'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top);
    fake.clear_captures();
    fake.consts.SUSPEND_CLUSTER_BACKUP_DIR_TOP = c.top;
    // Resume loads the configuration from below the changed top path before it joins, so the file
    // has to exist there for the removal to be reached.
    fake.config_files[c.top + "/db_config.yml"] = saved_config;
    EXPECT_EQ(resume(false), std::nullopt);
    EXPECT_EQ(fake.args_of("execute_cmd")["command_line"], c.command);
  }
}

}  // namespace
}  // namespace ha::testing
