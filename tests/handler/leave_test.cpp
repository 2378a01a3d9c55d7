// leavecluster on the fake platform: admission, confirmation and the
// conversion to a standalone primary, in leave and in suspension mode.
#include <gtest/gtest.h>

#include "tests/support/handler_fixture.h"

namespace ha::testing {
namespace {

using handler::LeaveOptions;
using Ops = std::vector<std::string>;

class Leave : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // A secondary whose configuration follows the primary node1; its standalone
    // configuration was saved when it joined.
    fake.current_config = sample_config("node1");
    fake.current_config[POSTGRES_SECTION][PG_PWD] = "cluster-secret";
    standalone = sample_config("localhost");
    standalone[POSTGRES_SECTION][PG_PWD] = "standalone-secret";
    standalone[POSTGRES_SECTION][PG_PORT] = 5433;
    standalone[ARCHIVAL_SECTION][ARCHIVAL_PORT] = 9100;
    set_standalone(standalone);
    self = node_record("node-self", "node2", "passive");
    fake.returns("get_node_from_db_or_list_node_file", self);
    fake.returns("get_cluster_nodes", Value::array({node_record("node-primary", "node1", "active"), self}));
    fake.returns("get_cluster_node", Value::array({self}));
    fake.returns("get_slot_name", "slot_node2");
  }

  void set_standalone(const Value& config) {
    fake.files.insert(fake.consts.DEFAULT_ZELVO_CONN_FILE);
    fake.config_files[fake.consts.DEFAULT_ZELVO_CONN_FILE] = config;
  }
  void make_external(Value& config) {
    config[POSTGRES_SECTION][PG_HOST] = "db.example";
    config[POSTGRES_SECTION][PG_EXTERNAL] = true;
  }

  std::optional<int> leave(bool interactive = false, bool is_suspend_cluster = false) {
    return exit_of(
        [&] { handler_.leavecluster({.interactive = interactive, .is_suspend_cluster = is_suspend_cluster}); });
  }

  // The calls of the operation without its log lines.
  Ops steps() const { return fake.ops_without_logs(); }
  // The configuration the leave made the node's own.
  Value written_config() const { return fake.args_of("update_current_config")["config"]; }
  std::vector<Value> update_node_args() const {
    std::vector<Value> out;
    for (const auto& c : fake.calls("update_node")) out.push_back(c.args);
    return out;
  }
  bool changed_anything() const {
    for (const char* op : {"update_node", "enable_and_start_service", "promote_as_master", "update_current_config",
                           "remove_other_node_entries_from_db", "remove_cluster_node", "refresh_engine"})
      if (fake.called(op)) return true;
    return false;
  }

  Value standalone;
  Value self;
};

// ---- admission ----

TEST_F(Leave, MembershipChecksRefuseOrEndBeforeAnythingChanges) {
  struct Case {
    const char* what;
    Value nodes;
    std::optional<int> exit;
    std::string kind;  // console line kind, "" for none
    std::string_view text;
  } cases[] = {
      {"node list unreadable", Value(), 1, "error", mconsts_89},
      {"empty node list", Value::array(), 0, "note", mconsts_74},
      {"this node not listed",
       Value::array({node_record("node-primary", "node1", "active"), node_record("n3", "node3", "active")}), 0, "note",
       mconsts_74},
      {"the only member", Value::array({node_record("node-self", "node2", "active")}), 0, "note", mconsts_75},
      {"one other member, not this node", Value::array({node_record("node-primary", "node1", "active")}), 0, "note",
       mconsts_74},
      {"this node and another",
       Value::array({node_record("node-primary", "node1", "active"), node_record("node-self", "n", "passive")}),
       std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.journal.clear();
    fake.console_lines.clear();
    fake.returns("get_cluster_nodes", c.nodes);
    EXPECT_EQ(leave(), c.exit);
    if (c.exit) {
      ASSERT_EQ(fake.console_lines.size(), 1u);
      EXPECT_EQ(fake.console_lines[0].kind, c.kind);
      EXPECT_EQ(fake.console_lines[0].text, c.text);
      EXPECT_EQ(steps(), (Ops{"read_config_file", "get_node_from_db_or_list_node_file", "can_connect_to_postgresql",
                              "get_cluster_nodes", c.kind == "error" ? "print_error" : "print_note"}));
    } else {
      EXPECT_TRUE(fake.called("update_current_config"));
    }
  }
}

TEST_F(Leave, ReadsTheNodeListOfTheDatabaseInUse) {
  EXPECT_EQ(leave(), std::nullopt);
  EXPECT_EQ(fake.args_of("can_connect_to_postgresql")["pg_config"], fake.current_config[POSTGRES_SECTION]);
  EXPECT_EQ(fake.args_of("get_cluster_nodes"), (Value{{"is_active", false}, {"is_primary", false}}));
}

TEST_F(Leave, ARecordWithoutNodeIdBeforeThisNodeIsAnError) {
  fake.returns("get_cluster_nodes", Value::array({Value{{"nodeName", "node1"}}, self}));
  EXPECT_THROW(leave(), KeyError);
  EXPECT_FALSE(changed_anything());
}

// The scan stops at this node's record: what comes after it is not read.
TEST_F(Leave, ARecordWithoutNodeIdAfterThisNodeIsNeverRead) {
  fake.returns("get_cluster_nodes",
               Value::array({node_record("node-primary", "node1", "active"), self, Value{{"nodeName", "node3"}}}));
  EXPECT_EQ(leave(), std::nullopt);
  EXPECT_TRUE(fake.called("update_current_config"));
}

TEST_F(Leave, WithTheDatabaseDownNoMembershipIsCheckedAndNothingGoesToTheClusterDatabase) {
  fake.returns("can_connect_to_postgresql", false);
  fake.returns("get_cluster_nodes", Value());  // would refuse if it were read
  EXPECT_EQ(leave(), std::nullopt);
  EXPECT_FALSE(fake.called("get_cluster_nodes"));
  EXPECT_FALSE(fake.called("get_cluster_node"));
  EXPECT_FALSE(fake.called("delete_slot"));
  EXPECT_FALSE(fake.called("remove_cluster_node"));
  // No in-progress comment: only the two final writes, on the node's own database.
  EXPECT_EQ(update_node_args(),
            (std::vector<Value>{{{"node_id", "node-self"}, {"status", "active"}, {"role", "primary"}},
                                {{"node_id", "node-self"}, {"comment", LEFTCLUSTER_STATE}}}));
  EXPECT_TRUE(fake.called("promote_as_master"));
  EXPECT_TRUE(fake.called("update_current_config"));
}

TEST_F(Leave, APrimaryNeedsTheFlagFileAndThenOnlyRemovesTheOtherRows) {
  const std::string flag = fake.consts.FLAG_ALLOW_PRIMARY_NODE_LEAVE_CLUSTER;
  struct Case {
    const char* what;
    bool flag_file, flag_dir, can_connect, interactive;
    std::string answer;
    std::optional<int> exit;
    bool others_removed;
  } cases[] = {
      {"no flag", false, false, true, false, "", 1, false},
      {"a directory at the flag path", false, true, true, false, "", 1, false},
      {"no flag, database down", false, false, false, true, "yes", 1, false},
      {"flag, not interactive", true, false, true, false, "", std::nullopt, true},
      {"flag, interactive, yes", true, false, true, true, "yes", std::nullopt, true},
      {"flag, interactive, no", true, false, true, true, "no", std::nullopt, false},
      {"flag, database down", true, false, false, false, "", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.journal.clear();
    fake.console_lines.clear();
    fake.files.erase(flag);
    fake.dirs.erase(flag);
    if (c.flag_file) fake.files.insert(flag);
    if (c.flag_dir) fake.dirs.insert(flag);
    fake.returns("is_primary", true);
    fake.returns("can_connect_to_postgresql", c.can_connect);
    fake.answers = {c.answer};

    EXPECT_EQ(leave(c.interactive), c.exit);
    EXPECT_EQ(fake.called("get_cluster_nodes"), c.can_connect);
    EXPECT_EQ(fake.args_of("is_file")["path"], flag);
    if (c.exit) {
      EXPECT_EQ(fake.console_texts("note"), (std::vector<std::string>{std::string(mconsts_76)}));
      EXPECT_FALSE(fake.called("take_yes_no_input"));
    } else if (c.interactive) {
      EXPECT_EQ(fake.args_of("take_yes_no_input"),
                (Value{{"warning", std::string(mconsts_76)},
                       {"validation_msg", "Do you want to leave the cluster? [yes/no]:"}}));
    } else {
      EXPECT_FALSE(fake.called("take_yes_no_input"));
    }
    EXPECT_EQ(fake.called("remove_other_node_entries_from_db"), c.others_removed);
    // The primary's leave ends there: no comment, configuration, database, broker or service change, no end line.
    if (c.others_removed) {
      EXPECT_EQ(steps().back(), "remove_other_node_entries_from_db");
    }
    EXPECT_EQ(fake.count("remove_other_node_entries_from_db"), c.others_removed ? 1u : 0u);
    EXPECT_FALSE(fake.called("update_node"));
    EXPECT_FALSE(fake.called("enable_and_start_service"));
    EXPECT_FALSE(fake.called("refresh_engine"));
    EXPECT_TRUE(fake.log_texts("info").empty());
  }
}

TEST_F(Leave, OnlyAnAnswerOfNoInAnyCaseDeclines) {
  struct Case {
    std::string answer;
    bool declines;
  } cases[] = {{"no", true}, {"NO", true}, {"No", true}, {"n", false}, {"", false}, {"yes", false}, {"nope", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("answer '" + c.answer + "'");
    fake.journal.clear();
    fake.answers = {c.answer};
    EXPECT_EQ(leave(/*interactive=*/true), std::nullopt);
    // A secondary is asked without a warning.
    EXPECT_EQ(fake.args_of("take_yes_no_input"),
              (Value{{"warning", nullptr}, {"validation_msg", "Do you want to leave the cluster? [yes/no]:"}}));
    if (c.declines) {
      EXPECT_EQ(steps().back(), "take_yes_no_input");
      EXPECT_FALSE(changed_anything());
    } else {
      EXPECT_TRUE(fake.called("update_current_config"));
    }
  }
}

TEST_F(Leave, SuspensionSkipsEveryAdmissionCheckAndThePrompt) {
  fake.returns("get_cluster_nodes", Value());  // would refuse a leave
  fake.returns("is_primary", true);            // would need the flag file
  for (bool interactive : {true, false}) {
    SCOPED_TRACE(interactive);
    fake.journal.clear();
    fake.answers = {"no"};
    EXPECT_EQ(leave(interactive, /*is_suspend_cluster=*/true), std::nullopt);
    EXPECT_FALSE(fake.called("get_cluster_nodes"));
    EXPECT_FALSE(fake.called("is_primary"));
    EXPECT_FALSE(fake.called("take_yes_no_input"));
    EXPECT_EQ(steps()[3], "update_node");  // the conversion follows the three reads at once
    EXPECT_TRUE(fake.called("update_current_config"));
  }
}

// ---- the conversion ----

TEST_F(Leave, LocalDatabaseRunsEveryStepInOrder) {
  fake.returns("clear_api_cache", Value::array({1, "", "cache down"}));  // ignored
  EXPECT_EQ(leave(), std::nullopt);
  EXPECT_EQ(steps(), (Ops{
                         "read_config_file",
                         "get_node_from_db_or_list_node_file",
                         "can_connect_to_postgresql",
                         "get_cluster_nodes",
                         "is_primary",
                         "update_node",
                         "enable_and_start_service",
                         "enable_and_start_service",
                         "is_file",
                         "read_config_file",
                         "promote_as_master",
                         "get_cluster_node",
                         "get_slot_name",
                         "delete_slot",
                         "remove_cluster_node",
                         "restore_vantpgsql_password",
                         "point_localhost_es",
                         "update_current_config",
                         "refresh_engine",
                         "block_all_node_connections",
                         "refresh_engine",
                         "cleanup_inactive_slots",
                         "save_re_join_cluster_tables_to_sql_file",
                         "remove_other_node_entries_from_db",
                         "update_node",
                         "enable_and_start_service",
                         "flush_rabbitmq_database",
                         "handle_services_for_takeover",
                         "refresh_engine",
                         "clear_api_cache",
                         "ch_generate_files",
                         "sync_local_mq_password",
                         "is_file",
                         "remove_backedup_default_config_file",
                         "update_node",
                         "refresh_vistrel_config",
                     }));

  const auto services = fake.calls("enable_and_start_service");
  EXPECT_EQ(services[0].args["name"], "postgresql");
  EXPECT_EQ(services[1].args["name"], "elasticsearch");
  EXPECT_EQ(services[2].args["name"], "rabbitmq-server");
  EXPECT_EQ(fake.calls("read_config_file")[1].args, (Value{{"conffile", fake.consts.DEFAULT_ZELVO_CONN_FILE}}));

  // Promotion and the password restore reach the standalone database with the password in use.
  Value with_current_pwd = standalone[POSTGRES_SECTION];
  with_current_pwd[PG_PWD] = "cluster-secret";
  EXPECT_EQ(fake.args_of("promote_as_master")["pg_config"], with_current_pwd);
  EXPECT_EQ(fake.args_of("restore_vantpgsql_password"),
            (Value{{"pg_config", with_current_pwd}, {"original_pwd", "standalone-secret"}}));

  // The own slot goes from the cluster database the node used.
  EXPECT_EQ(fake.args_of("get_cluster_node"), (Value{{"node_id", "node-self"}, {"fetchMetadata", false}}));
  EXPECT_EQ(fake.args_of("get_slot_name")["record"], self);
  EXPECT_EQ(fake.args_of("delete_slot"),
            (Value{{"pg_config", fake.current_config[POSTGRES_SECTION]}, {"slot_name", "slot_node2"}}));
  EXPECT_EQ(fake.args_of("remove_cluster_node"), (Value{{"nodeId", "node-self"}}));

  // The standalone configuration, back on local services at the default ports, keeps its own password.
  Value expected = standalone;
  expected[POSTGRES_SECTION][PG_PORT] = 5432;
  expected[ARCHIVAL_SECTION][ARCHIVAL_PORT] = 9000;
  EXPECT_EQ(written_config(), expected);
  EXPECT_EQ(fake.args_of("point_localhost_es")["current_config"], fake.current_config);
  EXPECT_EQ(fake.args_of("point_localhost_es")["flag"], false);

  const auto engines = fake.calls("refresh_engine");
  EXPECT_EQ(engines[0].args, (Value{{"pg_config", expected[POSTGRES_SECTION]}}));
  EXPECT_EQ(engines[1].args, (Value{{"pg_config", expected[POSTGRES_SECTION]}}));
  EXPECT_EQ(engines[2].args, Value::object());

  EXPECT_EQ(update_node_args(),
            (std::vector<Value>{{{"node_id", "node-self"}, {"comment", LEAVECLUSTER_IN_PROGRESS_STATE}},
                                {{"node_id", "node-self"}, {"status", "active"}, {"role", "primary"}},
                                {{"node_id", "node-self"}, {"comment", LEFTCLUSTER_STATE}}}));
  EXPECT_EQ(fake.args_of("handle_services_for_takeover"), (Value{{"is_external_db", false}}));
  EXPECT_EQ(fake.args_of("ch_generate_files"), Value::object());
  EXPECT_EQ(fake.args_of("sync_local_mq_password")["config"], fake.current_config);
  EXPECT_EQ(fake.args_of("remove_backedup_default_config_file"),
            (Value{{"path", fake.consts.DEFAULT_ZELVO_CONN_FILE}}));
  EXPECT_EQ(fake.args_of("refresh_vistrel_config"), Value::object());
  EXPECT_EQ(fake.log_texts("info"), (std::vector<std::string>{"Completed the leave-cluster operation"}));
  EXPECT_EQ(fake.index_of("logger.info"), static_cast<long>(fake.journal.size()) - 1);
}

// Where the writes go: before the engine is re-pointed, at the cluster
// database the node used; after, at the node's own database.
TEST_F(Leave, NodeTableWritesFollowTheEngine) {
  for (bool suspend : {false, true}) {
    SCOPED_TRACE(suspend ? "suspension" : "leave");
    fake.journal.clear();
    EXPECT_EQ(leave(false, suspend), std::nullopt);
    std::vector<std::string> seen;  // node-table writes and engine moves, in order
    for (const auto& c : fake.journal) {
      if (c.op == "refresh_engine") seen.push_back(c.args.contains("pg_config") ? "engine->own db" : "engine->config");
      if (c.op == "update_node") seen.push_back(c.args.contains("comment") ? "comment" : "status+role");
      if (c.op == "remove_cluster_node" || c.op == "remove_other_node_entries_from_db") seen.push_back(c.op);
    }
    EXPECT_EQ(seen, (Ops{"comment", "remove_cluster_node", "engine->own db", "engine->own db",
                         "remove_other_node_entries_from_db", "status+role", "engine->config", "comment"}));
  }
}

TEST_F(Leave, ExternalDatabaseIsNeitherPromotedNorCleanedAndGetsItsKeysBack) {
  make_external(fake.current_config);
  for (bool suspend : {false, true}) {
    SCOPED_TRACE(suspend ? "suspension" : "leave");
    fake.journal.clear();
    EXPECT_EQ(leave(false, suspend), std::nullopt);
    for (const char* op : {"create_temp_slot", "promote_as_master", "get_cluster_node", "delete_slot",
                           "cleanup_inactive_slots", "save_re_join_cluster_tables_to_sql_file"})
      EXPECT_FALSE(fake.called(op)) << op;
    // Still started: the node runs its own database from now on.
    EXPECT_EQ(fake.calls("enable_and_start_service")[0].args["name"], "postgresql");
    // The restore keeps the standalone configuration's own password.
    EXPECT_EQ(fake.args_of("restore_vantpgsql_password"),
              (Value{{"pg_config", standalone[POSTGRES_SECTION]}, {"original_pwd", "standalone-secret"}}));
    const long keys = fake.index_of("restore_encryption_key");
    ASSERT_GE(keys, 0);
    EXPECT_GT(keys, fake.index_of("remove_other_node_entries_from_db"));
    EXPECT_EQ(fake.journal[keys + 1].op, "remove_backedup_encryption_key");
    EXPECT_EQ(fake.journal[keys + 2].op, "restore_appliance_keys");
    EXPECT_EQ(fake.args_of("handle_services_for_takeover"), (Value{{"is_external_db", false}}));
    EXPECT_EQ(fake.args_of("remove_cluster_node"), (Value{{"nodeId", "node-self"}}));
  }
}

TEST_F(Leave, LocalDatabaseRestoresNoKeys) {
  EXPECT_EQ(leave(), std::nullopt);
  for (const char* op : {"restore_encryption_key", "remove_backedup_encryption_key", "restore_appliance_keys"})
    EXPECT_FALSE(fake.called(op)) << op;
}

TEST_F(Leave, OnlyTheExactTextLocalhostKeepsTheRowInTheDatabaseInUse) {
  struct Case {
    Value host;
    bool removed;
  } cases[] = {{"localhost", false}, {"LOCALHOST", true}, {"Localhost", true}, {"127.0.0.1", true},
               {"localhost ", true}, {"::1", true},       {"node1", true}};
  for (const auto& c : cases) {
    for (bool suspend : {false, true}) {
      SCOPED_TRACE(text_form(c.host) + (suspend ? " suspension" : " leave"));
      fake.journal.clear();
      fake.current_config[POSTGRES_SECTION][PG_HOST] = c.host;
      EXPECT_EQ(leave(false, suspend), std::nullopt);
      EXPECT_EQ(fake.called("remove_cluster_node"), c.removed);
    }
  }
}

TEST_F(Leave, AMissingCurrentHostIsAnErrorOnlyWhileTheDatabaseAnswers) {
  fake.current_config[POSTGRES_SECTION].erase(PG_HOST);
  EXPECT_THROW(leave(), KeyError);
  EXPECT_FALSE(fake.called("update_current_config"));

  fake.journal.clear();
  fake.returns("can_connect_to_postgresql", false);
  EXPECT_EQ(leave(), std::nullopt);
  EXPECT_FALSE(fake.called("remove_cluster_node"));
}

TEST_F(Leave, WithoutASavedStandaloneConfigurationTheCurrentOneIsResetAndNothingIsRemoved) {
  for (bool dir_there : {false, true}) {
    SCOPED_TRACE(dir_there ? "a directory at the path" : "nothing at the path");
    fake.journal.clear();
    fake.files.erase(fake.consts.DEFAULT_ZELVO_CONN_FILE);
    if (dir_there) fake.dirs.insert(fake.consts.DEFAULT_ZELVO_CONN_FILE);
    EXPECT_EQ(leave(), std::nullopt);
    const auto reads = fake.calls("read_config_file");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].args, Value::object());  // a second read of the node's own configuration
    Value expected = fake.current_config;
    expected[POSTGRES_SECTION][PG_HOST] = "localhost";
    expected[ARCHIVAL_SECTION][ARCHIVAL_HOST] = "localhost";
    EXPECT_EQ(written_config(), expected);
    EXPECT_FALSE(fake.called("remove_backedup_default_config_file"));
  }
}

TEST_F(Leave, TheResetAddsMissingKeysAndKeepsTheRest) {
  standalone[POSTGRES_SECTION] = Value{{PG_PWD, "standalone-secret"}, {"pg_database", "zelvo"}};
  standalone[ARCHIVAL_SECTION] = Value{{ARCHIVAL_HOST, "archive.example"}, {ARCHIVAL_EXTERNAL, true}};
  standalone[CLUSTER_SECTION] = Value{{EXISTING_NODES, "node1,node3"}};
  set_standalone(standalone);
  EXPECT_EQ(leave(), std::nullopt);
  Value expected = standalone;
  expected[POSTGRES_SECTION] = Value{{PG_PWD, "standalone-secret"},
                                     {"pg_database", "zelvo"},
                                     {PG_HOST, "localhost"},
                                     {PG_EXTERNAL, false},
                                     {PG_PORT, 5432}};
  expected[ARCHIVAL_SECTION] = Value{{ARCHIVAL_HOST, "localhost"}, {ARCHIVAL_EXTERNAL, false}, {ARCHIVAL_PORT, 9000}};
  EXPECT_EQ(written_config().dump(), expected.dump());  // key order too
}

TEST_F(Leave, WhatTheSearchServiceRePointingChangesIsWritten) {
  fake.on("point_localhost_es", [](const Value& args) {
    Value changed = args["standalone_config"];
    changed[ELASTICSEARCH_SECTION][ES_EXTERNAL] = false;
    changed[ELASTICSEARCH_SECTION]["es_host"] = "localhost";
    return changed;
  });
  EXPECT_EQ(leave(), std::nullopt);
  EXPECT_EQ(written_config()[ELASTICSEARCH_SECTION]["es_host"], "localhost");
}

TEST_F(Leave, DamagedConfigurationsRaiseBeforeTheConfigurationIsWritten) {
  struct Case {
    const char* what;
    bool in_current;
    const char* section;
    Value replacement;  // absent: removed
  } cases[] = {
      {"standalone without archival section", false, ARCHIVAL_SECTION, Value()},
      {"standalone without postgres section", false, POSTGRES_SECTION, Value()},
      {"standalone archival section not a mapping", false, ARCHIVAL_SECTION, "archive"},
      {"current without postgres section", true, POSTGRES_SECTION, Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.journal.clear();
    Value current = sample_config("node1"), saved = standalone;
    Value& target = c.in_current ? current : saved;
    if (is_absent(c.replacement))
      target.erase(c.section);
    else
      target[c.section] = c.replacement;
    fake.current_config = current;
    set_standalone(saved);
    EXPECT_ANY_THROW(leave());
    EXPECT_FALSE(fake.called("update_current_config"));
  }
}

// The password written for a node whose standalone configuration named an
// external database. The backup connection file's password is taken when it
// has one; otherwise the local database's installation password, also when the
// file names none or an empty one (the node could not log into its own database).
TEST_F(Leave, AStandaloneConfigurationWithAnExternalDatabaseGetsAUsableLocalPassword) {
  const std::string bkp = fake.consts.BKP_ZELVO_CONN_FILE;
  struct Case {
    const char* what;
    bool file;
    Value bkp_config;
    Value expected;
    bool install_pwd_asked;
  } cases[] = {
      {"no backup file", false, Value(), "local-install-secret", true},
      {"backup file with a password", true, Value{{POSTGRES_SECTION, {{PG_PWD, "bkp-secret"}}}}, "bkp-secret", false},
      {"backup file without a password", true, Value{{POSTGRES_SECTION, {{PG_HOST, "x"}}}}, "local-install-secret",
       true},
      {"backup file with an empty password", true, Value{{POSTGRES_SECTION, {{PG_PWD, ""}}}}, "local-install-secret",
       true},
      {"backup file with a null password", true, Value{{POSTGRES_SECTION, {{PG_PWD, nullptr}}}}, "local-install-secret",
       true},
      {"backup file without postgres section", true, Value{{MQ_SECTION, Value::object()}}, "local-install-secret",
       true},
  };
  Value saved = standalone;
  make_external(saved);
  saved[ARCHIVAL_SECTION][ARCHIVAL_EXTERNAL] = true;
  set_standalone(saved);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.journal.clear();
    fake.files.erase(bkp);
    if (c.file) {
      fake.files.insert(bkp);
      fake.config_files[bkp] = c.bkp_config;
    }
    EXPECT_EQ(leave(), std::nullopt);
    Value pg = written_config()[POSTGRES_SECTION];
    EXPECT_EQ(pg, (Value{{PG_HOST, "localhost"}, {PG_PORT, 5432}, {PG_PWD, c.expected}, {PG_EXTERNAL, false}}));
    EXPECT_EQ(fake.called("get_local_pg_install_password"), c.install_pwd_asked);
    EXPECT_EQ(fake.count("read_config_file"), c.file ? 3u : 2u);
    // The restore still sets the standalone password, reached through the standalone database.
    Value with_current_pwd = saved[POSTGRES_SECTION];
    with_current_pwd[PG_PWD] = "cluster-secret";
    EXPECT_EQ(fake.args_of("restore_vantpgsql_password"),
              (Value{{"pg_config", with_current_pwd}, {"original_pwd", "standalone-secret"}}));
    // The engine moves to the local database with that password.
    EXPECT_EQ(fake.calls("refresh_engine")[0].args["pg_config"], pg);
  }
}

TEST_F(Leave, AStandaloneConfigurationWithALocalDatabaseKeepsItsPassword) {
  fake.files.insert(fake.consts.BKP_ZELVO_CONN_FILE);
  fake.config_files[fake.consts.BKP_ZELVO_CONN_FILE] = Value{{POSTGRES_SECTION, {{PG_PWD, "bkp-secret"}}}};
  EXPECT_EQ(leave(), std::nullopt);
  EXPECT_EQ(written_config()[POSTGRES_SECTION][PG_PWD], "standalone-secret");
  EXPECT_EQ(fake.count("read_config_file"), 2u);
  EXPECT_FALSE(fake.called("get_local_pg_install_password"));
}

TEST_F(Leave, AMissingOwnRecordEndsTheLeaveAfterPromotion) {
  fake.returns("get_cluster_node", Value::array());
  EXPECT_EQ(leave(), 1);
  EXPECT_EQ(fake.console_texts("note"), (std::vector<std::string>{std::string(MSG_NODE_WITH_ID_NOT_FOUND)}));
  EXPECT_EQ(steps().back(), "print_note");
  EXPECT_LT(fake.index_of("promote_as_master"), fake.index_of("get_cluster_node"));
  // The in-progress comment stays; nothing after the check happens.
  EXPECT_EQ(update_node_args(),
            (std::vector<Value>{{{"node_id", "node-self"}, {"comment", LEAVECLUSTER_IN_PROGRESS_STATE}}}));
  EXPECT_FALSE(fake.called("delete_slot"));
  EXPECT_FALSE(fake.called("update_current_config"));

  // A suspension keeps the slot and never looks.
  fake.journal.clear();
  EXPECT_EQ(leave(false, true), std::nullopt);
  EXPECT_FALSE(fake.called("get_cluster_node"));
  EXPECT_FALSE(fake.called("delete_slot"));
}

TEST_F(Leave, ANodeCountedAsPassiveGetsItsOwnBrokerBack) {
  struct Case {
    const char* what;
    Value current_node;
  } cases[] = {
      {"passive record", node_record("node-self", "node2", "passive")},
      {"no record", Value()},
      {"false", false},
      {"empty record", Value::object()},
  };
  for (const auto& c : cases) {
    for (bool suspend : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (suspend ? ", suspension" : ", leave"));
      fake.journal.clear();
      fake.returns("get_node_from_db_or_list_node_file", c.current_node);
      EXPECT_EQ(leave(false, suspend), std::nullopt);
      const long start = fake.index_of("flush_rabbitmq_database") - 1;
      ASSERT_GE(start, 0);
      EXPECT_EQ(fake.journal[start].op, "enable_and_start_service");
      EXPECT_EQ(fake.journal[start].args["name"], "rabbitmq-server");
      EXPECT_GT(start, fake.index_of("remove_other_node_entries_from_db"));
      EXPECT_FALSE(fake.called("execute_cmd"));  // no broker leave, so no backup either
      EXPECT_FALSE(fake.called("save_yaml"));
    }
  }
}

TEST_F(Leave, SuspensionDiffersOnlyWhereItMust) {
  struct Case {
    bool suspend;
    bool temp_slot, slot_deleted, slots_cleaned;
    Value in_progress, final_comment;
    std::vector<std::string> info;
  } cases[] = {
      {false,
       false,
       true,
       true,
       LEAVECLUSTER_IN_PROGRESS_STATE,
       LEFTCLUSTER_STATE,
       {"Completed the leave-cluster operation"}},
      {true,
       true,
       false,
       false,
       SUSPENDCLUSTER_IN_PROGRESS_STATE,
       "Cluster membership suspended at 2027-03-04 05:06:07",
       {}},
  };
  fake.returns("get_ha_format_timestamp", "2027-03-04 05:06:07");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suspend ? "suspension" : "leave");
    fake.journal.clear();
    fake.logs.clear();
    EXPECT_EQ(leave(false, c.suspend), std::nullopt);
    EXPECT_EQ(fake.called("create_temp_slot"), c.temp_slot);
    if (c.temp_slot) {
      EXPECT_EQ(fake.args_of("create_temp_slot")["slot_name"], fake.consts.SLOT_TEMP_SUSPEND_CLUSTER);
      EXPECT_LT(fake.index_of("create_temp_slot"), fake.index_of("promote_as_master"));
      EXPECT_GT(fake.index_of("create_temp_slot"), fake.index_of("enable_and_start_service") + 1);
    }
    EXPECT_EQ(fake.called("delete_slot"), c.slot_deleted);
    EXPECT_EQ(fake.called("cleanup_inactive_slots"), c.slots_cleaned);
    EXPECT_TRUE(fake.called("save_re_join_cluster_tables_to_sql_file"));
    EXPECT_EQ(fake.called("get_ha_format_timestamp"), c.suspend);
    const auto updates = update_node_args();
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0]["comment"], c.in_progress);
    EXPECT_EQ(updates[2]["comment"], c.final_comment);
    EXPECT_EQ(fake.log_texts("info"), c.info);
  }
}

// ---- through the broker leave ----

class LeaveActive : public Leave {
 protected:
  void SetUp() override {
    Leave::SetUp();
    fake.returns("get_node_from_db_or_list_node_file", node_record("node-self", "node2", "active"));
  }
};

TEST_F(LeaveActive, ANodeThatIsNotPassiveLeavesTheBrokerClusterWithoutQuestions) {
  struct Case {
    const char* what;
    Value current_node;
  } cases[] = {
      {"active record", node_record("node-self", "node2", "active")},
      {"record without status", Value{{"nodeId", "node-self"}, {"nodeName", "node2"}}},
      {"record with another status", node_record("node-self", "node2", "faulted")},
      {"status differing in case", node_record("node-self", "node2", "Passive")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.journal.clear();
    fake.returns("get_node_from_db_or_list_node_file", c.current_node);
    EXPECT_EQ(leave(), std::nullopt);
    EXPECT_EQ(fake.args_of("execute_cmd")["command_line"], "vqadm mq leave-cluster --no-interaction");
    EXPECT_FALSE(fake.called("save_yaml"));
    EXPECT_FALSE(fake.called("flush_rabbitmq_database"));
    EXPECT_GT(fake.index_of("execute_cmd"), fake.index_of("remove_other_node_entries_from_db"));
    EXPECT_LT(fake.index_of("execute_cmd"), fake.index_of("handle_services_for_takeover"));
  }
}

TEST_F(LeaveActive, ASuspensionFirstSavesTheStandaloneConfigurationAsTheBrokerBackup) {
  // The node's configuration file holds what the leave wrote.
  fake.on("update_current_config", [this](const Value& args) {
    fake.current_config = args["config"];
    return Value();
  });
  const Value before = fake.current_config;
  EXPECT_EQ(leave(false, true), std::nullopt);
  const long backup = fake.index_of("save_yaml");
  ASSERT_GE(backup, 0);
  EXPECT_EQ(fake.journal[backup].args["path"], fake.consts.CONF_FILE + ".mq.bkp");
  EXPECT_EQ(fake.journal[backup].args["config"], written_config());
  EXPECT_LT(backup, fake.index_of("execute_cmd"));
  EXPECT_EQ(fake.args_of("execute_cmd")["command_line"], "vqadm mq leave-cluster --no-interaction");
  // The broker password still follows the configuration from before the leave.
  EXPECT_EQ(fake.args_of("sync_local_mq_password")["config"], before);
}

TEST_F(LeaveActive, AFailedBrokerLeaveIsReportedAndTheLeaveGoesOn) {
  fake.returns("execute_cmd", Value::array({1, "", "not a member"}));
  EXPECT_EQ(leave(), std::nullopt);
  EXPECT_EQ(fake.console_texts("error"), (std::vector<std::string>{std::string(mconsts_175)}));
  EXPECT_TRUE(fake.called("ch_generate_files"));
  EXPECT_EQ(update_node_args().back()["comment"], LEFTCLUSTER_STATE);
}

}  // namespace
}  // namespace ha::testing
