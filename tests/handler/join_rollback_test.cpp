// The once-per-process rollback of a failed cluster join.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/handler_fixture.h"

namespace ha::testing {
namespace {

using handler::rollback_join_cluster;

class JoinRollback : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    init_configs();
  }
  // A fresh module (the once-per-process flag false) and fresh files, for the
  // next case of a table.
  void reset() {
    handler::load(fake.platform());
    fake.journal.clear();
    fake.logs.clear();
    fake.dirs.clear();
    fake.files.clear();
    init_configs();
  }
  void init_configs() {
    // After a join the current configuration follows the primary; the
    // standalone one was saved to DEFAULT_ZELVO_CONN_FILE.
    fake.current_config = sample_config("primary-host");
    fake.current_config[POSTGRES_SECTION][PG_PWD] = "primary-pwd";
    standalone = sample_config("self-host");
    standalone[POSTGRES_SECTION][PG_PWD] = "standalone-pwd";
    set_standalone(standalone);
  }
  void set_standalone(const Value& config) { fake.config_files[fake.consts.DEFAULT_ZELVO_CONN_FILE] = config; }

  Value standalone;
};

TEST_F(JoinRollback, RunsEveryStepInOrderWithALocalDatabaseAndAFullBackup) {
  fake.dirs = {"/backup/join", "/backup/join/data"};
  rollback_join_cluster("/backup/join");

  EXPECT_EQ(fake.ops(), (std::vector<std::string>{
                            "logger.info",
                            "read_config_file",
                            "read_config_file",
                            "can_connect_to_postgresql",
                            "refresh_engine",
                            "update_node",
                            "is_dir",
                            "stop_postgresql",
                            "is_dir",
                            "cleanup_data_dir",
                            "restore_postgresql_configuration",
                            "start_postgresql",
                            "restore_default_conf_file",
                            "promote_as_master",
                            "restore_vantpgsql_password",
                            "restore_password_es",
                            "remove_cluster_node",
                            "refresh_engine",
                            "restore_shared_data",
                            "handle_services_for_takeover",
                            "refresh_engine",
                            "remove_backedup_default_config_file",
                            "cleanup_backup_dir",
                            "clear_api_cache",
                            "restart_service",
                            "update_node",
                            "logger.info",
                        }))
      << fake.dump();
  EXPECT_EQ(fake.log_texts("info"),
            (std::vector<std::string>{S(MCONSTS_ROLLING_BACK_JOIN_CLUSTER), S(MCONSTS_ROLLED_BACK_JOIN_CLUSTER)}));
  EXPECT_TRUE(handler::rollback_executed_at_least_once());

  auto reads = fake.calls("read_config_file");
  EXPECT_EQ(reads[0].args, Value::object());
  EXPECT_EQ(reads[1].args["conffile"], fake.consts.DEFAULT_ZELVO_CONN_FILE);
  EXPECT_EQ(fake.args_of("can_connect_to_postgresql")["pg_config"], fake.current_config[POSTGRES_SECTION]);
  EXPECT_EQ(fake.calls("is_dir")[1].args["path"], "/backup/join/data");

  // The rolling-back comment goes to the primary's table, the final one to the node's own.
  auto engines = fake.calls("refresh_engine");
  ASSERT_EQ(engines.size(), 3u);
  EXPECT_EQ(engines[0].args["pg_config"], fake.current_config[POSTGRES_SECTION]);
  EXPECT_EQ(engines[1].args["pg_config"], standalone[POSTGRES_SECTION]);
  EXPECT_EQ(engines[2].args["pg_config"], standalone[POSTGRES_SECTION]);
  auto comments = fake.calls("update_node");
  EXPECT_EQ(comments[0].args, (Value{{"node_id", "node-self"}, {"comment", S(MCONSTS_ROLLING_BACK_JOIN_CLUSTER)}}));
  EXPECT_EQ(comments[1].args, (Value{{"node_id", "node-self"}, {"comment", S(MCONSTS_ROLLED_BACK_JOIN_CLUSTER)}}));
  EXPECT_EQ(fake.args_of("remove_cluster_node")["nodeId"], "node-self");

  EXPECT_EQ(fake.args_of("restore_postgresql_configuration"),
            (Value{{"directory", "/backup/join"}, {"pg_config", nullptr}, {"include_data_dir", true}}));
  // With the data directory restored the database has the standalone password again.
  EXPECT_EQ(fake.args_of("promote_as_master")["pg_config"], standalone[POSTGRES_SECTION]);
  EXPECT_EQ(fake.args_of("restore_vantpgsql_password"),
            (Value{{"pg_config", standalone[POSTGRES_SECTION]}, {"original_pwd", "standalone-pwd"}}));
  EXPECT_EQ(fake.args_of("restore_password_es")["es_section"], standalone[ELASTICSEARCH_SECTION]);
  EXPECT_EQ(fake.args_of("handle_services_for_takeover"), (Value{{"is_external_db", false}}));
  EXPECT_EQ(fake.args_of("remove_backedup_default_config_file"), Value::object());
  EXPECT_EQ(fake.args_of("restart_service")["name"], "php-fpm");
}

// Which parts of the local PostgreSQL restore run, and which password the
// promotion copy carries.
TEST_F(JoinRollback, RestoresThePostgresqlStateAsTheBackupAllows) {
  struct Case {
    const char* what;
    Value backup_dir;
    std::set<std::string> dirs;
    std::set<std::string> files;
    Value current_external;  // absent: the key is missing
    std::vector<std::string> postgres_steps;
    Value include_data_dir;  // absent: no restore
    const char* promotion_pwd;
  } cases[] = {
      {"no backup directory", Value(), {}, {}, false, {}, Value(), "primary-pwd"},
      {"directory without data",
       "/b",
       {"/b"},
       {},
       false,
       {"stop_postgresql", "restore_postgresql_configuration", "start_postgresql"},
       false,
       "primary-pwd"},
      {"directory with data",
       "/b",
       {"/b", "/b/data"},
       {},
       false,
       {"stop_postgresql", "cleanup_data_dir", "restore_postgresql_configuration", "start_postgresql"},
       true,
       "standalone-pwd"},
      {"directory with data, external now",
       "/b",
       {"/b", "/b/data"},
       {},
       true,
       {"stop_postgresql", "cleanup_data_dir", "restore_postgresql_configuration", "start_postgresql"},
       true,
       "standalone-pwd"},
      {"no backup directory, external now", Value(), {}, {}, true, {}, Value(), "standalone-pwd"},
      {"a file, not a directory", "/b", {}, {"/b"}, false, {}, Value(), "primary-pwd"},
      {"a path that does not exist", "/missing", {}, {}, false, {}, Value(), "primary-pwd"},
      {"data is a file",
       "/b",
       {"/b"},
       {"/b/data"},
       false,
       {"stop_postgresql", "restore_postgresql_configuration", "start_postgresql"},
       false,
       "primary-pwd"},
      {"no external key counts as local", Value(), {}, {}, Value(), {}, Value(), "primary-pwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    fake.dirs = c.dirs;
    fake.files = c.files;
    if (is_absent(c.current_external))
      fake.current_config[POSTGRES_SECTION].erase(PG_EXTERNAL);
    else
      fake.current_config[POSTGRES_SECTION][PG_EXTERNAL] = c.current_external;

    rollback_join_cluster(c.backup_dir);

    std::vector<std::string> postgres_steps;
    for (const auto& op : fake.ops())
      if (op == "stop_postgresql" || op == "start_postgresql" || op == "cleanup_data_dir" ||
          op == "restore_postgresql_configuration")
        postgres_steps.push_back(op);
    EXPECT_EQ(postgres_steps, c.postgres_steps);
    if (!is_absent(c.include_data_dir)) {
      EXPECT_EQ(fake.args_of("restore_postgresql_configuration")["include_data_dir"], c.include_data_dir);
    }
    EXPECT_EQ(fake.args_of("promote_as_master")["pg_config"][PG_PWD], c.promotion_pwd);
    EXPECT_EQ(fake.args_of("restore_vantpgsql_password")["pg_config"][PG_PWD], c.promotion_pwd);
    EXPECT_EQ(fake.args_of("restore_vantpgsql_password")["original_pwd"], "standalone-pwd");
    // The copy is the only thing changed: the engine gets the standalone section as read.
    EXPECT_EQ(fake.calls("refresh_engine").back().args["pg_config"], standalone[POSTGRES_SECTION]);
    // Always run.
    EXPECT_EQ(fake.count("restore_default_conf_file"), 1u);
    EXPECT_EQ(fake.count("promote_as_master"), 1u);
    EXPECT_LT(fake.index_of("restore_default_conf_file"), fake.index_of("promote_as_master"));
  }
}

TEST_F(JoinRollback, APrimaryThatDoesNotAnswerKeepsItsRowAndTheFinalCommentGoesToTheOwnDatabase) {
  fake.returns("can_connect_to_postgresql", false);
  rollback_join_cluster(Value());

  EXPECT_EQ(fake.count("can_connect_to_postgresql"), 1u);  // asked once, tested twice
  EXPECT_FALSE(fake.called("remove_cluster_node"));
  auto comments = fake.calls("update_node");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].args["comment"], S(MCONSTS_ROLLED_BACK_JOIN_CLUSTER));
  // No re-pointing before the standalone configuration is back.
  EXPECT_GT(fake.index_of("refresh_engine"), fake.index_of("restore_default_conf_file"));
  for (const auto& c : fake.calls("refresh_engine")) EXPECT_EQ(c.args["pg_config"], standalone[POSTGRES_SECTION]);
  EXPECT_GT(fake.index_of("update_node"), fake.index_of("restart_service"));
}

// The encryption key is restored only when the join made the database external.
TEST_F(JoinRollback, RestoresTheEncryptionKeyOnlyWhenTheDatabaseBecameExternal) {
  struct Case {
    Value current_external, initial_external;  // absent: the key is missing
    bool restores_key;
  } cases[] = {
      {true, false, true},   {true, Value(), true}, {true, true, false},
      {false, false, false}, {false, true, false},  {Value(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current_external.dump() + " / " + c.initial_external.dump());
    reset();
    auto set = [](Value& config, const Value& v) {
      if (is_absent(v))
        config[POSTGRES_SECTION].erase(PG_EXTERNAL);
      else
        config[POSTGRES_SECTION][PG_EXTERNAL] = v;
    };
    set(fake.current_config, c.current_external);
    set(standalone, c.initial_external);
    set_standalone(standalone);

    rollback_join_cluster(Value());

    auto ops = fake.ops_without_logs();
    if (c.restores_key) {
      auto engine = std::find(ops.begin(), ops.end(), "remove_cluster_node") + 1;
      ASSERT_EQ(std::vector<std::string>(engine, engine + 4),
                (std::vector<std::string>{"refresh_engine", "restore_encryption_key", "remove_backedup_encryption_key",
                                          "restore_shared_data"}));
    } else {
      EXPECT_FALSE(fake.called("restore_encryption_key"));
      EXPECT_FALSE(fake.called("remove_backedup_encryption_key"));
    }
    // Passed on as read: a missing key is absent, not false.
    EXPECT_EQ(fake.args_of("handle_services_for_takeover")["is_external_db"], c.initial_external);
  }
}

TEST_F(JoinRollback, GoesOnWhenClearingTheApiCacheFails) {
  fake.returns("clear_api_cache", Value::array({1, "", "cache busy"}));
  rollback_join_cluster(Value());
  EXPECT_GT(fake.index_of("restart_service"), fake.index_of("clear_api_cache"));
  EXPECT_EQ(fake.calls("update_node").back().args["comment"], S(MCONSTS_ROLLED_BACK_JOIN_CLUSTER));
}

TEST_F(JoinRollback, AStandaloneConfigurationWithoutSearchSectionGivesAbsent) {
  standalone.erase(ELASTICSEARCH_SECTION);
  set_standalone(standalone);
  rollback_join_cluster(Value());
  EXPECT_EQ(fake.args_of("restore_password_es")["es_section"], nullptr);
}

TEST_F(JoinRollback, ASecondCallAfterACompleteOneDoesNothing) {
  rollback_join_cluster("/b");
  fake.journal.clear();
  rollback_join_cluster("/b");
  EXPECT_TRUE(fake.journal.empty()) << fake.dump();
}

TEST_F(JoinRollback, ASecondCallAfterAFailedOneDoesNothing) {
  fake.throws("promote_as_master", "cannot promote");
  EXPECT_THROW(rollback_join_cluster(Value()), PlatformError);
  EXPECT_FALSE(fake.called("restore_vantpgsql_password"));  // nothing after the failing step
  fake.journal.clear();
  rollback_join_cluster(Value());
  EXPECT_TRUE(fake.journal.empty()) << fake.dump();
}

TEST_F(JoinRollback, AConfigurationWithoutDatabaseSectionFailsBeforeAnyChange) {
  fake.current_config.erase(POSTGRES_SECTION);
  EXPECT_THROW(rollback_join_cluster("/b"), KeyError);
  EXPECT_TRUE(handler::rollback_executed_at_least_once());
  EXPECT_EQ(fake.ops_without_logs(), (std::vector<std::string>{"read_config_file", "read_config_file"}));
}

}  // namespace
}  // namespace ha::testing
