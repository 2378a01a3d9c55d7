// firedrill and restore_after_firedrill on the fake platform. The takeover and
// the join entry points they call are replaced by recorders, so each test sees
// exactly what the drill and the restore hand them and what follows.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/handler_fixture.h"
#include "tests/support/recording_handler.h"

namespace ha::testing {
namespace {

using Ops = std::vector<std::string>;

// Exercises the fire drill and the restore that ends it, using a handler whose takeover and join
// calls are only recorded. The drill checks the node's role and database, backs up its
// configuration and details, takes over as primary and then cleans the cluster data. The restore
// reads those details back, rejoins in the saved role and deletes the backup only after the join
// has returned. Both work through one backup directory, so what the drill leaves there decides
// whether a restore is possible. Recorded calls and platform operations share one journal, which
// lets the tests compare their order.
constexpr const char* kTop = "/srv/ha/drill_backup";
// The same directory with a trailing "/", the form used for creating it and for what is stored in
// it. The owner-only permission and the final removal use kTop instead. A file name appended with
// its own "/" gives a double slash, which POSIX resolves like a single one.
constexpr const char* kWorking = "/srv/ha/drill_backup/";

// ---- the fire drill ----

class Firedrill : public HandlerTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, so that the values below are laid over its defaults.
    HandlerTest::SetUp();
    fake.consts.TEST_DR_BACKUP_DIR_TOP = kTop;
    // An active secondary following node1, with its own local database.
    fake.current_config = sample_config("node1");
    fake.returns("is_secondary", true);
  }
  // Gives the exit status, or nothing when the drill returns normally. Exceptions pass through,
  // which the tests for failing steps rely on.
  std::optional<int> drill() {
    return exit_of([&] { handler.firedrill(); });
  }

  // Built from the fake, so the takeover it records lands in the same journal as the platform
  // operations.
  RecordingHandler handler{fake};
};

// The role is tested before the database. A primary with an external database is therefore refused
// for its role, with mconsts_87, and not for its database, with mconsts_88.
TEST_F(Firedrill, RefusesAPrimaryOrAnExternalDatabaseBeforeWritingAnything) {
  // These three operations come first on every node, in this order, whatever the outcome.
  const Ops admission{"read_config_file", "verify_postgresql_credentials", "is_secondary"};
  struct Case {
    const char* what;
    bool is_secondary, is_passive;
    Value pg_external;         // absent: the key is missing
    std::string_view refusal;  // empty: the drill runs
    // True whenever is_secondary is false, because is_passive is asked only then.
    bool passive_asked;
  } cases[] = {
      {"primary", false, false, false, mconsts_87, true},
      {"primary with an external database: the role test comes first", false, false, true, mconsts_87, true},
      {"active secondary, external database", true, false, true, mconsts_88, false},
      {"passive secondary, external database", false, true, true, mconsts_88, true},
      {"active secondary, local database", true, false, false, "", false},
      {"passive secondary, local database", false, true, false, "", true},
      {"no PG_EXTERNAL key: a local database", true, false, Value(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    fake.returns("is_secondary", c.is_secondary);
    fake.returns("is_passive", c.is_passive);
    fake.current_config = sample_config("node1");
    // A missing key and a false value must behave alike, so the key is really erased here rather
    // than set to an absent value.
    if (is_absent(c.pg_external))
      fake.current_config[POSTGRES_SECTION].erase(PG_EXTERNAL);
    else
      fake.current_config[POSTGRES_SECTION][PG_EXTERNAL] = c.pg_external;

    const auto exit = drill();

    // The credential check runs on every node, with the node's own PGConfig, silently.
    EXPECT_EQ(fake.args_of("verify_postgresql_credentials"),
              (Value{{"pg_config", fake.current_config[POSTGRES_SECTION]}, {"silent", true}}));
    EXPECT_EQ(fake.count("is_passive"), c.passive_asked ? 1u : 0u);
    if (!c.refusal.empty()) {
      EXPECT_EQ(exit, 1);
      Ops expected = admission;
      // A refused primary thus shows five operations: the three checks, is_passive and the error.
      // An active secondary with an external database shows four.
      if (c.passive_asked) expected.push_back("is_passive");
      expected.push_back("print_error");
      EXPECT_EQ(fake.ops(), expected);
      EXPECT_EQ(fake.console_texts("error"), (std::vector<std::string>{std::string(c.refusal)}));
    } else {
      EXPECT_EQ(exit, std::nullopt);
      EXPECT_TRUE(fake.console_texts("error").empty());
      EXPECT_TRUE(fake.called("takeover_as_active_primary"));
    }
  }
}

// The section is needed for the credential check, so without it the drill fails right after
// reading the configuration.
TEST_F(Firedrill, AMissingPostgresSectionIsAnError) {
  fake.current_config.erase(POSTGRES_SECTION);
  EXPECT_THROW(drill(), KeyError);
  EXPECT_EQ(fake.ops(), (Ops{"read_config_file"}));
}

TEST_F(Firedrill, CreatesTheBackupDirectoryOnlyWhenMissing) {
  struct Case {
    const char* what;
    bool present;
    Ops expected;
  } cases[] = {
      // Created with its parents, then made owner-only through the top path.
      {"missing", false, {"is_dir", "make_dirs", "assign_owner_perm", "take_postgresql_configuration_backup"}},
      // Left from a drill never restored: reused unchanged, not re-permissioned.
      {"already present", true, {"is_dir", "take_postgresql_configuration_backup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    // The directory is recreated or left out for each case, so a directory made by an earlier
    // drill cannot change the branch taken.
    fake.dirs.clear();
    if (c.present) fake.dirs.insert(kTop);

    EXPECT_EQ(drill(), std::nullopt);

    Ops ops = fake.ops_without_logs();
    // The admission checks have their own test, so the comparison starts at the directory test.
    const auto from = std::find(ops.begin(), ops.end(), "is_dir");
    ASSERT_NE(from, ops.end());
    // Only as many operations as the case lists are compared: four when the directory is missing,
    // two when it is present. The backup is the last of them, which proves that nothing comes
    // between it and the directory steps.
    EXPECT_EQ(Ops(from, from + static_cast<long>(c.expected.size())), c.expected);
    EXPECT_EQ(fake.args_of("is_dir")["path"], kWorking);
    if (!c.present) {
      EXPECT_EQ(fake.args_of("make_dirs")["path"], kWorking);
      EXPECT_EQ(fake.args_of("assign_owner_perm")["path"], kTop);
    }
    // Either way the backup and the details go into the working path.
    EXPECT_EQ(fake.args_of("take_postgresql_configuration_backup")["directory"], kWorking);
    EXPECT_EQ(fake.args_of("save_current_node_details_for_firedrill")["directory"], kWorking);
  }
}

// The node's configuration and details are saved before the takeover changes its role. The entries
// of other nodes are removed only once the takeover has returned.
TEST_F(Firedrill, RunsItsStepsInOrderAroundTheDrillTakeover) {
  EXPECT_EQ(drill(), std::nullopt);

  const Ops ops = fake.ops();
  const auto from = std::find(ops.begin(), ops.end(), "take_postgresql_configuration_backup");
  ASSERT_NE(from, ops.end());
  // The comparison runs to the end of the journal, so an extra step after the closing log line
  // would fail it too.
  EXPECT_EQ(Ops(from, ops.end()),
            (Ops{"take_postgresql_configuration_backup", "save_current_node_details_for_firedrill", "create_temp_slot",
                 "takeover_as_active_primary", "remove_other_node_entries_from_db",
                 "save_re_join_cluster_tables_to_sql_file", "refresh_vistrel_config", "print_note", "logger.info"}));

  EXPECT_EQ(fake.args_of("take_postgresql_configuration_backup"),
            (Value{{"directory", kWorking}, {"include_data_dir", false}, {"backup_mq_cert", true}}));
  EXPECT_EQ(fake.args_of("create_temp_slot"), (Value{{"slot_name", fake.consts.SLOT_TEMP_FIREDRILL}}));
  // The drill flag is what tells this takeover from a real one. No payload is passed, and null
  // must be given explicitly to match.
  EXPECT_EQ(fake.args_of("takeover_as_active_primary"),
            (Value{{"is_firedrill", true}, {"interactive", true}, {"takeover_payload", nullptr}}));
  EXPECT_EQ(fake.args_of("refresh_vistrel_config"), Value::object());
  EXPECT_EQ(fake.console_texts("note"), (std::vector<std::string>{std::string(mconsts_73)}));
  // The drill takeover writes the start line; the drill only the end line.
  EXPECT_EQ(fake.log_texts("info"), (std::vector<std::string>{"Completed the firedrill operation"}));
}

// A failure reaches the caller as an exception and the next step does not run. No clean-up command
// is issued either, so the backup directory stays for a later restore.
TEST_F(Firedrill, AFailingStepEndsTheDrillThereAndUndoesNothing) {
  struct Case {
    const char* step;
    const char* next;  // must not have run
  } cases[] = {
      {"make_dirs", "take_postgresql_configuration_backup"},  // e.g. a plain file in the way
      {"take_postgresql_configuration_backup", "save_current_node_details_for_firedrill"},
      {"create_temp_slot", "takeover_as_active_primary"},
      {"takeover_as_active_primary", "remove_other_node_entries_from_db"},
      {"remove_other_node_entries_from_db", "save_re_join_cluster_tables_to_sql_file"},
      {"refresh_vistrel_config", "print_note"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fake.clear_captures();
    // With the directory absent, make_dirs is reached; otherwise the first case would never fail.
    fake.dirs.clear();
    fake.throws(c.step, "step failed");
    EXPECT_THROW(drill(), PlatformError);
    EXPECT_FALSE(fake.called(c.next));
    EXPECT_FALSE(fake.called("execute_cmd"));
    // The only info line the drill writes itself is the closing one, so an empty log means it did
    // not report completion.
    EXPECT_TRUE(fake.log_texts("info").empty());
    // The step works again for the next case. If make_dirs kept throwing, the later cases would
    // stop there and never reach the step they name.
    fake.on(c.step, [](const Value&) { return Value(); });
  }
}

// An exit is not an exception that the drill may handle: status 1 passes straight through, and no
// step follows the takeover.
TEST_F(Firedrill, AnExitInsideTheTakeoverEndsTheDrillAtOnce) {
  fake.exits("takeover_as_active_primary", 1);
  EXPECT_EQ(drill(), 1);
  EXPECT_EQ(fake.ops_without_logs().back(), "takeover_as_active_primary");
  EXPECT_TRUE(fake.log_texts("info").empty());
}

// ---- the restore ----

class Restore : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    fake.consts.TEST_DR_BACKUP_DIR_TOP = kTop;
    // The backup directory exists from the start, as a finished drill would leave it.
    fake.dirs.insert(kTop);
    saved_config = sample_config("node1");
    // A password set only in the saved copy marks it, so the comparison of the whole configuration
    // shows which copy reached the join.
    saved_config[POSTGRES_SECTION][PG_PWD] = "cluster-secret";
    fake.config_files[std::string(kTop) + "/db_config.yml"] = saved_config;
    save_details("node-self", "node2", "active");
    fake.returns("get_primary_slot_name_from_conf_file", "slot_node2");
  }
  // The arguments are Values and not strings, so a test can also store another type or leave a
  // field absent.
  void save_details(const Value& id, const Value& name, const Value& status) {
    fake.returns("get_current_node_details_for_firedrill", node_record(id, name, status));
  }
  // As in the drill, nothing means a normal return, and exceptions pass through.
  std::optional<int> restore() {
    return exit_of([&] { handler.restore_after_firedrill(); });
  }

  RecordingHandler handler{fake};
  Value saved_config;
};

// The saved id must equal the node's own in both letter case and type: "NODE-SELF" does not match
// "node-self", and the number 7 does not match the string "7". Without a match the restore prints
// one error and returns, having read no configuration and attempted no join.
TEST_F(Restore, WithoutDetailsOfThisNodeOnlyTellsTheOperator) {
  struct Case {
    const char* what;
    Value saved;
    Value self_id;
  } cases[] = {
      {"nothing saved", Value(), "node-self"},
      {"details of another node", Value{{"nodeId", "node-other"}, {"nodeName", "n3"}, {"status", "active"}},
       "node-self"},
      {"an id that differs in case", Value{{"nodeId", "NODE-SELF"}, {"nodeName", "n"}, {"status", "active"}},
       "node-self"},
      {"an id stored as a number", Value{{"nodeId", 7}, {"nodeName", "n"}, {"status", "active"}}, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    // Set anew for each case, because the last one needs the id "7" to differ from the saved
    // number in type alone.
    fake.consts.SELF_NODE_ID = c.self_id;
    fake.returns("get_current_node_details_for_firedrill", c.saved);

    EXPECT_EQ(restore(), std::nullopt);  // a plain return, no exit

    EXPECT_EQ(fake.ops(), (Ops{"get_current_node_details_for_firedrill", "print_error"}));
    EXPECT_EQ(fake.args_of("get_current_node_details_for_firedrill")["directory"], kWorking);
    EXPECT_EQ(fake.console_texts("error"), (std::vector<std::string>{std::string(mconsts_86)}));
  }
}

// Only the exact status "passive" leads to a passive join; "faulted" and even "PASSIVE" rejoin as
// active. The slot is tested for absence and not for emptiness, so an empty name still turns on
// use_replication_slot while an absent one turns it off.
TEST_F(Restore, RejoinsInTheSavedRoleWithTheSavedConfiguration) {
  struct Case {
    const char* what;
    Value saved_status;
    Value slot;
    const char* entry;
    const char* other_entry;
    const char* status;
    bool use_replication_slot;
  } cases[] = {
      {"passive, slot found", "passive", "slot_node2", "configure_as_passive_secondary",
       "configure_as_active_secondary", VQConstants::VQ_NODE_PASSIVE, true},
      {"active, no slot", "active", Value(), "configure_as_active_secondary", "configure_as_passive_secondary",
       VQConstants::VQ_NODE_ACTIVE, false},
      {"faulted, empty slot name", "faulted", "", "configure_as_active_secondary", "configure_as_passive_secondary",
       VQConstants::VQ_NODE_ACTIVE, true},
      {"PASSIVE in capitals", "PASSIVE", "slot_node2", "configure_as_active_secondary",
       "configure_as_passive_secondary", VQConstants::VQ_NODE_ACTIVE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    save_details("node-self", "node2", c.saved_status);
    fake.returns("get_primary_slot_name_from_conf_file", c.slot);

    EXPECT_EQ(restore(), std::nullopt);

    // Checking the other entry as well rules out a restore that joins twice, once in each role.
    EXPECT_FALSE(fake.called(c.other_entry));
    // All eleven arguments are compared. The node name is the one saved by the drill, and the
    // flags ask for a restore after a drill with no fresh backup and no local backup.
    EXPECT_EQ(fake.args_of(c.entry), (Value{{"config", saved_config},
                                            {"node_name", "node2"},
                                            {"status", c.status},
                                            {"fetchfreshbackup", false},
                                            {"firedrill_restore", true},
                                            {"primary_node", nullptr},
                                            {"primary_node_ssh_key", nullptr},
                                            {"use_replication_slot", c.use_replication_slot},
                                            {"skip_local_backup", true},
                                            {"is_join_cluster_over_api", false},
                                            {"resume_cluster", false}}));
    // The saved configuration comes from the backup; the slot from the node's own configuration.
    EXPECT_EQ(fake.args_of("read_config_file"), (Value{{"conffile", std::string(kWorking) + "/db_config.yml"}}));
    // The call takes no arguments; in particular, the backup directory is not passed.
    EXPECT_EQ(fake.args_of("get_primary_slot_name_from_conf_file"), Value::object());
  }
}

// The backup holds the only details a restore can start from, so it is deleted only after the join
// has returned.
TEST_F(Restore, RemovesTheBackupAfterTheJoinThenRefreshesAndCloses) {
  for (int removal_code : {0, 1}) {  // a failed removal is not reported
    SCOPED_TRACE(removal_code);
    fake.clear_captures();
    // With code 1 the removal has failed, yet the expectations below are the same for both rounds:
    // same steps, same log lines, nothing on the console.
    fake.returns("execute_cmd", Value::array({removal_code, "", removal_code ? "busy" : ""}));

    EXPECT_EQ(restore(), std::nullopt);

    // The refresh comes after the removal, and the line that closes the restore comes last.
    EXPECT_EQ(fake.ops(), (Ops{"get_current_node_details_for_firedrill", "logger.info", "read_config_file",
                               "get_primary_slot_name_from_conf_file", "configure_as_active_secondary", "logger.info",
                               "execute_cmd", "refresh_vistrel_config", "logger.info"}));
    EXPECT_EQ(fake.log_texts("info"), (std::vector<std::string>{"Started the restore operation",
                                                                std::string(mconsts_30), std::string(mconsts_31)}));
    // The top path, without the trailing "/" every read used.
    EXPECT_EQ(fake.args_of("execute_cmd"), (Value{{"command_line", std::string("rm -rf ") + kTop}}));
    EXPECT_EQ(fake.args_of("refresh_vistrel_config"), Value::object());
    EXPECT_TRUE(fake.console_lines.empty());
  }
}

// Every way out of the join other than a normal return keeps the backup, so the restore can be
// tried again. This includes an exit with status 0 for a node that has already joined.
TEST_F(Restore, AJoinThatDoesNotReturnLeavesTheBackupDirectory) {
  struct Case {
    const char* what;
    Value saved_status;
    const char* entry;
    std::optional<int> exit;  // nothing: the join raises
  } cases[] = {
      {"passive join fails", "passive", "configure_as_passive_secondary", 1},
      {"active join fails", "active", "configure_as_active_secondary", 1},
      {"already joined", "active", "configure_as_active_secondary", 0},
      {"passive join raises", "passive", "configure_as_passive_secondary", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    save_details("node-self", "node2", c.saved_status);
    // A set status makes the join end the process; without one it throws instead, and the restore
    // must let either pass through.
    if (c.exit)
      fake.exits(c.entry, *c.exit);
    else
      fake.throws(c.entry, "join failed");

    if (c.exit)
      EXPECT_EQ(restore(), c.exit);
    else
      EXPECT_THROW(restore(), PlatformError);

    // The join is the last operation, so neither the removal nor the refresh was attempted.
    EXPECT_EQ(fake.ops().back(), c.entry);
    EXPECT_FALSE(fake.called("execute_cmd"));
    EXPECT_FALSE(fake.called("refresh_vistrel_config"));
    // The opening line is logged before the join, and no success line may follow it.
    EXPECT_EQ(fake.log_texts("info"), (std::vector<std::string>{"Started the restore operation"}));
    // The join returns normally again, so the failure belongs to this case alone.
    fake.on(c.entry, [](const Value&) { return Value(); });
  }
}

// A missing field raises an error at the point where it is first needed. The id is read at once,
// before the opening line is logged. The name and status are needed only for the join, so the
// configuration and the slot have been read by then, but no join has started.
TEST_F(Restore, IncompleteSavedDetailsAreAnError) {
  struct Case {
    const char* what;
    Value saved;
    Ops expected;
  } cases[] = {
      {"no nodeId", Value{{"nodeName", "node2"}, {"status", "active"}}, {"get_current_node_details_for_firedrill"}},
      // Saved details are tested for absence, not for truth: an empty
      // mapping is there, and its missing id is an error.
      {"an empty mapping", Value::object(), {"get_current_node_details_for_firedrill"}},
      {"no nodeName",
       Value{{"nodeId", "node-self"}, {"status", "active"}},
       {"get_current_node_details_for_firedrill", "logger.info", "read_config_file",
        "get_primary_slot_name_from_conf_file"}},
      {"no status",
       Value{{"nodeId", "node-self"}, {"nodeName", "node2"}},
       {"get_current_node_details_for_firedrill", "logger.info", "read_config_file",
        "get_primary_slot_name_from_conf_file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    fake.returns("get_current_node_details_for_firedrill", c.saved);
    EXPECT_THROW(restore(), KeyError);
    // The journal shows how far the restore came: one operation without an id, four without a name
    // or a status.
    EXPECT_EQ(fake.ops(), c.expected);
  }
}

}  // namespace
}  // namespace ha::testing
