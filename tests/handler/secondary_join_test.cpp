// The secondary join: its checks, the PostgreSQL replica, and the guarded
// completion with its rollbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "tests/support/handler_fixture.h"
#include "tests/support/recording_handler.h"

namespace ha::testing {
namespace {

using handler::SecondaryNodeOptions;

using Ops = std::vector<std::string>;

// The left operand is taken by value, so adding to a named segment such as kChecks leaves the
// constant itself unchanged. The segments keep their order, left before right.
Ops operator+(Ops a, const Ops& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The answer of the replica step: the first entry is the backup directory that a rollback is
// given, the second the replication slot that ends up in the node's metadata.
const Value kReplica = Value::array({"/var/lib/zelvo/join_backup", "slot_self"});

// The fixture runs the real join against a fake platform that records every call. A test prepares
// the primary's configuration and the fake's answers, calls join(), and then reads the journal,
// the logs and the console.
class SecondaryJoin : public HandlerTest {
 public:
  // The case tables' lambdas reach the fake and the primary's configuration.
  using HandlerTest::fake;

 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    primary = sample_config("primary-host");
    // A password different from this node's own makes it visible in recorded arguments whose
    // section was passed on.
    primary[POSTGRES_SECTION][PG_PWD] = "primary-pwd";
    fake.current_config = sample_config("self-host");
    fake.returns("configure_secondary_postgres", kReplica);
    // The flag decides whether the replica is built by rewinding, and 2048 is the amount that the
    // free space check must then ask for.
    fake.returns("can_use_pg_rewind", Value::array({true, 2048}));
    // What a rollback reads back.
    fake.config_files[fake.consts.DEFAULT_ZELVO_CONN_FILE] = sample_config("self-host");
  }
  // A fresh module (rollback flag false) and a clean journal, for the next case of a table.
  void reset() {
    // Reloading clears the rollback flag, which would otherwise stay true for later cases. Answers
    // scripted on the fake are a separate matter: cases that change them set the normal ones again
    // after this call.
    handler::load(fake.platform());
    fake.clear_captures();
  }
  // An exit request becomes the returned status and a normal end becomes nullopt. Other exceptions
  // pass through, so tests of raised errors wrap this call in EXPECT_THROW.
  std::optional<int> join(const std::string& status, const SecondaryNodeOptions& options = {}) {
    return exit_of([&] { handler.configure_as_secondary_node(primary, "self-name", status, options); });
  }

 public:
  // A name before :: is looked up among namespaces and types only, so this reaches the namespace
  // although the fixture has a member called handler.
  bool rolled_back() const { return handler::rollback_executed_at_least_once(); }
  // The flag above tells only whether a rollback took place. Counting the opening message also
  // tells one rollback from two.
  std::size_t rollbacks_started() const {
    auto infos = fake.log_texts("info");
    return std::count(infos.begin(), infos.end(), S(MCONSTS_ROLLING_BACK_JOIN_CLUSTER));
  }

  Value primary;
  // The join runs as built; the ownership check is the subject of its own
  // tests: here it is only recorded.
  RecordingHandler handler{fake, {{"configure_as_secondary_node", RecordingHandler::Mode::real}}};
};

// Segments of the journal (log lines left out).
const Ops kChecks = {"has_non_postgres_owner",
                     "import_active_key_for_join_cluster",
                     "validate_version",
                     "is_sme_embedded",
                     "get_fqdn",
                     "is_primary",
                     "read_config_file",
                     "path_exists"};
// update_node stands before refresh_engine on purpose: the in-progress comment must be written
// while the engine still points at this node's own database.
const Ops kCredentialsAndComment = {"validate_es_credentials", "verify_postgresql_credentials", "update_node",
                                    "refresh_engine"};
// The rewind question comes before the space check, because its answer supplies the amount of
// space to ask for.
const Ops kReplicaSteps = {"stop_postgresql", "can_use_pg_rewind", "validate_free_space",
                           "configure_secondary_postgres"};
// The default configuration is backed up before it is rewritten for the cluster; in the other
// order the backup would hold the new values.
const Ops kRewrite = {"take_default_config_backup", "refresh_engine", "update_current_config_for_join_cluster"};
// The private file exists just around the command: it is created before and removed after it. The
// steps belong to active joins; a passive join refreshes the broker certificates instead.
const Ops kBrokerJoin = {"uuid4_hex",   "create_private_file", "update_current_config",
                         "execute_cmd", "remove_file",         "create_mq_ha_policies"};
// The leading execute_cmd starts the sharing of common files. An active join therefore shows
// execute_cmd twice, first for the broker and then here.
const Ops kAfterBroker = {"execute_cmd",
                          "restart_service",
                          "clear_api_cache",
                          "handle_services_for_secondary",
                          "add_or_update_node",
                          "ch_generate_files",
                          "remove_joincluster_flagfile"};
// This is the ending for a local database. With an external one there are no slots to clean up,
// and cleanup_inactive_slots drops out.
const Ops kCleanUp = {"is_vistrel_installed", "cleanup_inactive_slots", "cleanup_backup_dir",
                      "router_entry_exists_in_db"};

TEST_F(SecondaryJoin, PassiveJoinRunsEveryStepInOrder) {
  EXPECT_EQ(join("passive"), std::nullopt);

  // The list is written out in full, with the log line in its place, instead of being put together
  // from the segments. It is the reference for the order that the tables below vary.
  EXPECT_EQ(fake.ops(), (Ops{
                            "has_non_postgres_owner",
                            "import_active_key_for_join_cluster",
                            "validate_version",
                            "is_sme_embedded",
                            "get_fqdn",
                            "is_primary",
                            "read_config_file",
                            "path_exists",
                            "validate_es_credentials",
                            "verify_postgresql_credentials",
                            "update_node",
                            "refresh_engine",
                            "stop_service",
                            "create_joincluster_flagfile",
                            "stop_postgresql",
                            "can_use_pg_rewind",
                            "validate_free_space",
                            "configure_secondary_postgres",
                            "take_default_config_backup",
                            "logger.info",
                            "refresh_engine",
                            "update_current_config_for_join_cluster",
                            "refresh_mq_certs",
                            "sync_shared_data",
                            "execute_cmd",
                            "restart_service",
                            "clear_api_cache",
                            "handle_services_for_secondary",
                            "add_or_update_node",
                            "ch_generate_files",
                            "remove_joincluster_flagfile",
                            "start_service",
                            "is_vistrel_installed",
                            "cleanup_inactive_slots",
                            "cleanup_backup_dir",
                            "router_entry_exists_in_db",
                        }))
      << fake.dump();

  const Value& primary_pg = primary[POSTGRES_SECTION];
  EXPECT_EQ(fake.args_of("import_active_key_for_join_cluster")["primary_config"], primary);
  EXPECT_EQ(fake.args_of("validate_version")["primary_server"], "primary-host");
  // The current configuration is read without naming a file; the drill and resume cases below name
  // one in their second read.
  EXPECT_EQ(fake.args_of("read_config_file"), Value::object());
  EXPECT_EQ(fake.args_of("path_exists")["path"], fake.consts.DEFAULT_ZELVO_CONN_FILE);
  EXPECT_EQ(fake.args_of("validate_es_credentials")["es_section"], primary[ELASTICSEARCH_SECTION]);
  EXPECT_EQ(fake.args_of("verify_postgresql_credentials"), (Value{{"pg_config", primary_pg}}));
  // The node is addressed by its id, and the comment is the fixed state text with the primary's
  // name added to its end.
  EXPECT_EQ(fake.args_of("update_node"),
            (Value{{"node_id", "node-self"}, {"comment", S(JOINING_CLUSTER_STATE) + "primary-host"}}));
  // The engine is pointed at the primary's database twice, once before the replica is built and
  // once after the configuration backup. Both calls carry the same section.
  for (const auto& engine : fake.calls("refresh_engine")) EXPECT_EQ(engine.args, (Value{{"pg_config", primary_pg}}));
  EXPECT_EQ(fake.args_of("stop_service")["name"], fake.consts.HA_SERVICE);
  EXPECT_EQ(fake.args_of("can_use_pg_rewind")["pg_config"], primary_pg);
  // With a rewind the data directory is not counted, and the amount is the 2048 that
  // can_use_pg_rewind returned.
  EXPECT_EQ(fake.args_of("validate_free_space"),
            (Value{{"pg_config", primary_pg}, {"include_data_dir", false}, {"free_space_required", 2048}}));
  // These are the values that a join with default options hands on: a replication slot is used,
  // the local backup is not skipped, and use_pg_rewind follows the answer of can_use_pg_rewind.
  EXPECT_EQ(fake.args_of("configure_secondary_postgres"), (Value{{"pg_config", primary_pg},
                                                                 {"status", "passive"},
                                                                 {"fetchfreshbackup", false},
                                                                 {"is_firedrill", false},
                                                                 {"use_replication_slot", true},
                                                                 {"skip_local_backup", false},
                                                                 {"use_pg_rewind", true}}));
  EXPECT_EQ(fake.args_of("update_current_config_for_join_cluster"),
            (Value{{"primary_config", primary}, {"status", "passive"}}));
  EXPECT_EQ(fake.args_of("sync_shared_data")["status"], "passive");
  // Started and left running: no shell, no waiting.
  EXPECT_EQ(fake.args_of("execute_cmd"),
            (Value{{"command_line", handler::SHARE_COMMON_FILES_CMD()}, {"is_blocking", false}, {"use_shell", false}}));
  EXPECT_EQ(fake.args_of("restart_service")["name"], "php-fpm");
  EXPECT_EQ(fake.args_of("handle_services_for_secondary"),
            (Value{{"status", "passive"}, {"is_external_db", false}, {"firedrill_restore", false}}));
  // The registration carries the slot from the replica step, so it cannot come before that step.
  // It also replaces the in-progress comment with the joined one.
  EXPECT_EQ(fake.args_of("add_or_update_node"), (Value{{"node_name", "self-name"},
                                                       {"role", "secondary"},
                                                       {"status", "passive"},
                                                       {"comment", S(JOINED_CLUSTER_STATE) + "primary-host"},
                                                       {"nodeMetadata", {{"slot_name", "slot_self"}}}}));
  // Although ignore_failure is passed as true, a false result still matters to the join: it ends
  // with status 1, as a later table shows.
  EXPECT_EQ(fake.args_of("ch_generate_files"), (Value{{"status", "passive"}, {"ignore_failure", true}}));
  EXPECT_EQ(fake.args_of("start_service")["name"], fake.consts.HA_SERVICE);
  EXPECT_EQ(fake.log_texts("info"), (Ops{S(mconsts_21)}));
  EXPECT_TRUE(fake.console_lines.empty());
}

// The main paths, where only flags, the status or the database kind change.
TEST_F(SecondaryJoin, MainPaths) {
  // The files that a drill restore and a resume read back. Both are named db_config.yml, so only
  // the directory tells which of them was used.
  const std::string drill_file = fake.consts.TEST_DR_BACKUP_DIR_TOP + "/db_config.yml";
  const std::string suspend_file = fake.consts.SUSPEND_CLUSTER_BACKUP_DIR_TOP.get<std::string>() + "/db_config.yml";
  // setup changes the fake or the primary's configuration before the join, and check looks at
  // arguments afterwards. Either may be null, in which case the case rests on the order of calls
  // alone.
  struct Case {
    const char* what;
    std::string status;
    SecondaryNodeOptions options;
    std::function<void(SecondaryJoin&)> setup;
    Ops expected;  // without log lines
    std::function<void(SecondaryJoin&)> check;
  } cases[] = {
      {"active, local database",
       "active",
       {},
       nullptr,
       kChecks + Ops{"validate_rabbitmq_cluster_requirements"} + kCredentialsAndComment +
           Ops{"stop_service", "create_joincluster_flagfile"} + kReplicaSteps + kRewrite + Ops{"sync_shared_data"} +
           kBrokerJoin + kAfterBroker + Ops{"start_service"} + kCleanUp,
       [](SecondaryJoin& t) {
         EXPECT_EQ(t.fake.args_of("validate_rabbitmq_cluster_requirements"),
                   (Value{{"primary_host", "primary-host"},
                          {"mq_node_name", "rabbit@primary-host"},
                          {"erlang_cookie", "cookie"},
                          {"mq_tls_port", 5671}}));
         // Index 0 makes this the first info line, since the broker check comes ahead of
         // everything else that logs.
         EXPECT_EQ(t.fake.log_texts("info")[0], "Validation successful. This node can join primary-host.");
         // The primary's configuration goes to the broker join whole.
         EXPECT_EQ(t.fake.args_of("update_current_config")["config"], t.primary);
         EXPECT_EQ(t.fake.args_of("add_or_update_node")["status"], "active");
       }},
      {"external database",
       "active",
       {},
       [](SecondaryJoin& t) { t.primary[POSTGRES_SECTION][PG_EXTERNAL] = true; },
       Ops{"import_active_key_for_join_cluster", "validate_version", "is_sme_embedded", "get_fqdn", "is_primary",
           "read_config_file", "path_exists", "validate_rabbitmq_cluster_requirements"} +
           kCredentialsAndComment + Ops{"stop_service", "create_joincluster_flagfile"} + kRewrite +
           Ops{"backup_encryption_key", "sync_shared_data"} + kBrokerJoin + kAfterBroker +
           Ops{"start_service", "is_vistrel_installed", "cleanup_backup_dir", "router_entry_exists_in_db"},
       [](SecondaryJoin& t) {
         // The engine still moves to the primary's database twice.
         auto engines = t.fake.calls("refresh_engine");
         // An assertion that stops the case, because the next lines index both engine calls.
         ASSERT_EQ(engines.size(), 2u);
         EXPECT_EQ(engines[0].args["pg_config"], t.primary[POSTGRES_SECTION]);
         EXPECT_EQ(engines[1].args["pg_config"], t.primary[POSTGRES_SECTION]);
         EXPECT_EQ(t.fake.args_of("handle_services_for_secondary")["is_external_db"], true);
         // Without a local replica there is no slot, so the metadata is an empty mapping and not
         // null.
         EXPECT_EQ(t.fake.args_of("add_or_update_node")["nodeMetadata"], Value::object());
       }},
      {"external database to the end",
       "passive",
       {},
       [](SecondaryJoin& t) { t.primary[POSTGRES_SECTION][PG_EXTERNAL] = "yes"; },
       Ops{"import_active_key_for_join_cluster", "validate_version", "is_sme_embedded", "get_fqdn", "is_primary",
           "read_config_file", "path_exists"} +
           kCredentialsAndComment + Ops{"stop_service", "create_joincluster_flagfile"} + kRewrite +
           Ops{"refresh_mq_certs", "backup_encryption_key", "sync_shared_data"} + kAfterBroker +
           Ops{"start_service", "is_vistrel_installed", "cleanup_backup_dir", "router_entry_exists_in_db"},
       [](SecondaryJoin& t) {
         // The setting is handed on as it stands: the text "yes" counts as external but is not
         // turned into true.
         EXPECT_EQ(t.fake.args_of("handle_services_for_secondary")["is_external_db"], "yes");
         EXPECT_EQ(t.fake.args_of("add_or_update_node")["nodeMetadata"], Value::object());
       }},
      {"fresh base backup",
       "passive",
       {.fetchfreshbackup = true},
       nullptr,
       kChecks + kCredentialsAndComment +
           Ops{"stop_service", "create_joincluster_flagfile", "validate_free_space", "configure_secondary_postgres"} +
           kRewrite + Ops{"refresh_mq_certs", "sync_shared_data"} + kAfterBroker + Ops{"start_service"} + kCleanUp,
       [](SecondaryJoin& t) {
         // A fresh backup never asks about rewinding, so there is no amount to pass and the space
         // check gets null.
         EXPECT_EQ(t.fake.args_of("validate_free_space")["free_space_required"], nullptr);
         EXPECT_EQ(t.fake.args_of("configure_secondary_postgres")["fetchfreshbackup"], true);
         // The fake would still answer that a rewind is possible; the value is false because the
         // question is not put.
         EXPECT_EQ(t.fake.args_of("configure_secondary_postgres")["use_pg_rewind"], false);
       }},
      {"drill restore",
       "active",
       {.firedrill_restore = true, .use_replication_slot = false, .skip_local_backup = true},
       [drill_file](SecondaryJoin& t) {
         // The path must be known to path_exists and also have contents for read_config_file, so
         // it is entered in both places.
         t.fake.files.insert(drill_file);
         t.fake.config_files[drill_file] = sample_config("saved-primary");
       },
       Ops{"has_non_postgres_owner", "import_active_key_for_join_cluster", "validate_version", "is_sme_embedded",
           "get_fqdn", "read_config_file", "path_exists", "validate_rabbitmq_cluster_requirements"} +
           kCredentialsAndComment + Ops{"create_joincluster_flagfile"} + kReplicaSteps + kRewrite +
           Ops{"sync_shared_data", "path_exists", "read_config_file"} + kBrokerJoin + kAfterBroker + kCleanUp,
       [drill_file](SecondaryJoin& t) {
         // Index 1 is meant, because the first path_exists call asks for the standalone
         // configuration during the early checks.
         EXPECT_EQ(t.fake.calls("path_exists")[1].args["path"], drill_file);
         EXPECT_EQ(t.fake.calls("read_config_file")[1].args["conffile"], drill_file);
         // The broker join works from the saved configuration, not from the primary's as in a
         // plain active join.
         EXPECT_EQ(t.fake.args_of("update_current_config")["config"], sample_config("saved-primary"));
         EXPECT_EQ(t.fake.args_of("update_node")["comment"],
                   S(JOINING_CLUSTER_STATE) + "primary-host after firedrill is complete");
         EXPECT_EQ(t.fake.args_of("add_or_update_node")["comment"],
                   "Firedrill is complete. " + S(JOINED_CLUSTER_STATE) + "primary-host");
         // A drill restore also leaves out is_primary and both the stop and the start of the HA
         // service, as its expected order shows.
         EXPECT_EQ(t.fake.args_of("handle_services_for_secondary")["firedrill_restore"], true);
         const Value replica = t.fake.args_of("configure_secondary_postgres");
         EXPECT_EQ(replica["use_replication_slot"], false);
         EXPECT_EQ(replica["skip_local_backup"], true);
         // The replica step sees an ordinary join: firedrill_restore is not passed on as
         // is_firedrill.
         EXPECT_EQ(replica["is_firedrill"], false);
       }},
      {"drill restore wins over resume",
       "passive",
       {.firedrill_restore = true, .resume_cluster = true},
       [drill_file](SecondaryJoin& t) {
         // Only the drill's file is provided. If resume won, the join would look for the suspend
         // file, find nothing and exit with status 1.
         t.fake.files.insert(drill_file);
         t.fake.config_files[drill_file] = sample_config("saved-primary");
       },
       Ops{"has_non_postgres_owner", "import_active_key_for_join_cluster", "validate_version", "is_sme_embedded",
           "get_fqdn", "read_config_file", "path_exists"} +
           kCredentialsAndComment + Ops{"create_joincluster_flagfile"} + kReplicaSteps + kRewrite +
           Ops{"refresh_mq_certs", "sync_shared_data", "path_exists", "read_config_file"} + kAfterBroker + kCleanUp,
       [drill_file](SecondaryJoin& t) { EXPECT_EQ(t.fake.calls("path_exists")[1].args["path"], drill_file); }},
      {"resume with broker details",
       "active",
       {.resume_cluster = true},
       [suspend_file](SecondaryJoin& t) {
         // A resume reads its saved configuration only when the primary's broker section names
         // something; the next case shows the join without it.
         t.fake.files.insert(suspend_file);
         t.fake.config_files[suspend_file] = sample_config("saved-primary");
       },
       kChecks + Ops{"validate_rabbitmq_cluster_requirements"} + kCredentialsAndComment +
           Ops{"stop_service", "create_joincluster_flagfile"} + kReplicaSteps + kRewrite +
           Ops{"sync_shared_data", "path_exists", "read_config_file"} + kBrokerJoin + kAfterBroker +
           Ops{"start_service"} + kCleanUp,
       [suspend_file](SecondaryJoin& t) {
         EXPECT_EQ(t.fake.calls("read_config_file")[1].args["conffile"], suspend_file);
         // The comment has no drill wording, so a resumed node is registered just like one that
         // joins for the first time.
         EXPECT_EQ(t.fake.args_of("add_or_update_node")["comment"], S(JOINED_CLUSTER_STATE) + "primary-host");
       }},
      {"resume without broker details",
       "active",
       {.resume_cluster = true},
       [](SecondaryJoin& t) {
         // The three details are blanked in three ways, as empty text, as a missing key and as
         // null. All count as not named, so the requirements check, the saved configuration and
         // the broker join are left out together.
         Value& mq = t.primary[MQ_SECTION];
         mq[MQ_HOST_PRIMARY] = "";
         mq.erase(NODENAME);
         mq[ERLANG_COOKIE] = nullptr;
       },
       kChecks + kCredentialsAndComment + Ops{"stop_service", "create_joincluster_flagfile"} + kReplicaSteps +
           kRewrite + Ops{"sync_shared_data"} + kAfterBroker + Ops{"start_service"} + kCleanUp,
       [](SecondaryJoin& t) {
         EXPECT_EQ(t.fake.log_texts("info"), (Ops{S(mconsts_21)}));
         // The primary's name is the empty text set above, so the comment ends right after the
         // fixed part.
         EXPECT_EQ(t.fake.args_of("add_or_update_node")["comment"], S(JOINED_CLUSTER_STATE));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // Setups write into primary and into the fake's files, so both start anew in each case;
    // otherwise the external flag of one case would carry over into the next.
    primary = sample_config("primary-host");
    fake.files.clear();
    fake.returns("is_primary", false);
    fake.returns("execute_cmd", Value::array({0, "", ""}));
    if (c.setup) c.setup(*this);
    const auto status = join(c.status, c.options);
    // The order is checked before the status, and the dump shows the whole journal when they
    // differ.
    EXPECT_EQ(fake.ops_without_logs(), c.expected) << fake.dump();
    if (c.check) c.check(*this);
    EXPECT_EQ(status, std::nullopt);
  }
}

// Which name the primary server goes by, and what the comments make of it.
TEST_F(SecondaryJoin, PrimaryServerComesFromThePresenceOfTheKey) {
  // server is a Value because null and the number 7 must reach the version check unchanged. A null
  // comment marks the cases in which the name cannot be joined to a text.
  struct Case {
    const char* what;
    std::function<void(Value&)> change;
    Value server;
    const char* comment;  // nullptr: the comment step raises
  } cases[] = {
      {"key present", nullptr, "primary-host", "primary-host"},
      {"key present and empty", [](Value& mq) { mq[MQ_HOST_PRIMARY] = ""; }, "", ""},
      {"key missing",
       [](Value& mq) {
         // MQ_HOST stands in only when the other key is missing altogether. A key that is present
         // counts even when it is empty or null.
         mq.erase(MQ_HOST_PRIMARY);
         mq[MQ_HOST] = "mq-host";
       },
       "mq-host", "mq-host"},
      {"key present and absent", [](Value& mq) { mq[MQ_HOST_PRIMARY] = nullptr; }, nullptr, nullptr},
      {"key present, not a text", [](Value& mq) { mq[MQ_HOST_PRIMARY] = 7; }, 7, nullptr},
      {"both missing",
       [](Value& mq) {
         mq.erase(MQ_HOST_PRIMARY);
         mq.erase(MQ_HOST);
       },
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    primary = sample_config("primary-host");
    // Set in every case so that a fallback taken by mistake would show: an empty name would come
    // out as "other-mq-host" instead of "".
    primary[MQ_SECTION][MQ_HOST] = "other-mq-host";
    if (c.change) c.change(primary[MQ_SECTION]);
    if (c.comment) {
      EXPECT_EQ(join("passive"), std::nullopt);
      EXPECT_EQ(fake.args_of("update_node")["comment"], S(JOINING_CLUSTER_STATE) + c.comment);
      EXPECT_EQ(fake.args_of("add_or_update_node")["comment"], S(JOINED_CLUSTER_STATE) + c.comment);
    } else {
      // Raised before the current configuration is read, and not rolled back.
      EXPECT_THROW(join("passive"), TypeError);
      EXPECT_FALSE(fake.called("read_config_file"));
      // Together with the read that did not happen, this places the error between the is_primary
      // question and the reading of the current configuration.
      EXPECT_TRUE(fake.called("is_primary"));
    }
    // Holds for the raising cases too, because the version check runs earlier and takes the value
    // as it is.
    EXPECT_EQ(fake.args_of("validate_version")["primary_server"], c.server);
  }
}

TEST_F(SecondaryJoin, RefusesToJoinItself) {
  // The node's own name now equals the primary's, which is the one condition needed for the
  // refusal.
  fake.returns("get_fqdn", "primary-host");
  EXPECT_EQ(join("active"), 1);
  EXPECT_EQ(fake.console_texts("error"), (Ops{S(mconsts_159)}));
  // The join stops before the node's configuration is read and before its row is written, so there
  // is nothing to undo.
  EXPECT_FALSE(fake.called("read_config_file"));
  EXPECT_FALSE(fake.called("update_node"));
  EXPECT_TRUE(fake.logs.empty());

  // Letter case counts.
  reset();
  // "Primary-Host" and "primary-host" are two different names here, and the join runs to its end.
  fake.returns("get_fqdn", "Primary-Host");
  EXPECT_EQ(join("active"), std::nullopt);
}

TEST_F(SecondaryJoin, RefusalsBeforeTheNodeTableIsTouched) {
  // last_op is the final entry of the journal. It shows that nothing at all follows the refusal,
  // which a list of uncalled operations could not prove.
  struct Case {
    const char* what;
    std::function<void(SecondaryJoin&)> setup;
    Ops console_errors;
    Ops error_logs;
    const char* last_op;  // the last call made
  } cases[] = {
      {"wrongly owned data directory",
       [](SecondaryJoin& t) { t.fake.exits("has_non_postgres_owner", 1); },
       {},
       {},
       "has_non_postgres_owner"},
      {"key import fails",
       [](SecondaryJoin& t) { t.fake.throws("import_active_key_for_join_cluster", "key store locked"); },
       {S(mconsts_180)},
       {},
       "print_error"},
      // The guard takes any error, not only the platform's.
      {"key import raises a key error",
       [](SecondaryJoin& t) { t.fake.throws<KeyError>("import_active_key_for_join_cluster", "'active_key'"); },
       {S(mconsts_180)},
       {},
       "print_error"},
      {"key import raises a type error",
       [](SecondaryJoin& t) { t.fake.throws<TypeError>("import_active_key_for_join_cluster", "not a mapping"); },
       {S(mconsts_180)},
       {},
       "print_error"},
      {"broker requirements not met",
       [](SecondaryJoin& t) { t.fake.returns("validate_rabbitmq_cluster_requirements", false); },
       {},
       {"RabbitMQ requirements failed. Aborted join cluster."},
       "logger.error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // The node is a primary in every case, so a missing rollback cannot be put down to that
    // answer. The three lines after this one undo what an earlier case scripted.
    fake.returns("is_primary", true);
    fake.returns("has_non_postgres_owner", Value());
    fake.returns("import_active_key_for_join_cluster", Value());
    fake.returns("validate_rabbitmq_cluster_requirements", true);
    c.setup(*this);
    EXPECT_EQ(join("active"), 1);
    EXPECT_EQ(fake.console_texts("error"), c.console_errors);
    EXPECT_EQ(fake.log_texts("error"), c.error_logs);
    EXPECT_EQ(fake.ops().back(), c.last_op) << fake.dump();
    EXPECT_FALSE(fake.called("update_node"));
    EXPECT_FALSE(rolled_back());
    EXPECT_TRUE(fake.log_texts("debug").empty());  // the key error's text is not logged either
  }
}

TEST_F(SecondaryJoin, BrokerRequirementsAreCheckedForActiveJoinsUnlessAResumeNamesNoBrokerPrimary) {
  // The primary's broker section is built from host, node and cookie, and checked says whether the
  // requirements check must run. One non-empty detail among the three is enough for a resume,
  // while a plain active join is checked even with all three empty.
  struct Case {
    const char* what;
    std::string status;
    bool resume;
    Value host, node, cookie;  // "missing": the key is removed
    bool checked;
  } cases[] = {
      {"active", "active", false, "p", "rabbit@p", "c", true},
      {"passive", "passive", false, "p", "rabbit@p", "c", false},
      {"another status", "standby", false, "p", "rabbit@p", "c", false},
      {"resume, nothing named", "active", true, "", "missing", nullptr, false},
      {"resume, host named", "active", true, "p", "", "", true},
      {"resume, node named", "active", true, "", "rabbit@p", "", true},
      {"resume, cookie named", "active", true, "", "", "c", true},
      {"no resume, nothing named", "active", false, "", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    primary = sample_config("primary-host");
    Value& mq = primary[MQ_SECTION];
    const std::pair<const char*, Value> keys[] = {
        {MQ_HOST_PRIMARY, c.host}, {NODENAME, c.node}, {ERLANG_COOKIE, c.cookie}};
    for (const auto& [key, value] : keys) {
      // The marker is needed because null is itself a value under test: a null cookie keeps its
      // key, a missing node name does not.
      if (value == "missing")
        mq.erase(key);
      else
        mq[key] = value;
    }
    // Provided for every case, although only a resume that names broker details needs it; without
    // it those cases would exit with status 1.
    fake.files.insert(fake.consts.SUSPEND_CLUSTER_BACKUP_DIR_TOP.get<std::string>() + "/db_config.yml");
    fake.config_files[fake.consts.SUSPEND_CLUSTER_BACKUP_DIR_TOP.get<std::string>() + "/db_config.yml"] =
        sample_config("saved");
    EXPECT_EQ(join(c.status, {.resume_cluster = c.resume}), std::nullopt);
    EXPECT_EQ(fake.called("validate_rabbitmq_cluster_requirements"), c.checked);
    // The certificates follow the status alone: "standby" gets neither the requirements check nor
    // the refresh.
    EXPECT_EQ(fake.called("refresh_mq_certs"), c.status == "passive");
  }

  // Without MQ_HOST_PRIMARY the check still runs, with an absent host: MQ_HOST is never taken.
  reset();
  primary = sample_config("primary-host");
  primary[MQ_SECTION].erase(MQ_HOST_PRIMARY);
  EXPECT_EQ(join("active"), std::nullopt);
  // The version check falls back on MQ_HOST when this key is missing, but the broker check does
  // not. The absent host then appears in the log line as "None".
  EXPECT_EQ(fake.args_of("validate_rabbitmq_cluster_requirements")["primary_host"], nullptr);
  EXPECT_EQ(fake.log_texts("info")[0], "Validation successful. This node can join None.");
}

// A node whose own local database is down is brought up first, so that the
// in-progress comment reaches it; that comment goes before the engine moves
// to the primary, the registration after.
TEST_F(SecondaryJoin, LocalDatabaseSanityStepAndWhereNodeTableWritesGo) {
  // starts holds only if the database is local, the standalone configuration exists and the
  // database does not answer. asks_connection is separate because the connection is tried last:
  // once one of the first two conditions fails, it is not asked.
  struct Case {
    const char* what;
    Value current_external;
    bool default_exists;
    bool answers;
    bool starts;
    bool asks_connection;
  } cases[] = {
      {"all three hold", false, true, false, true, true},
      {"database answers", false, true, true, false, true},
      {"no standalone configuration", false, false, false, false, false},
      {"external database", true, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // The standalone file of the previous case would otherwise make the third case look like the
    // first.
    fake.files.clear();
    fake.current_config = sample_config("self-host");
    fake.current_config[POSTGRES_SECTION][PG_EXTERNAL] = c.current_external;
    if (c.default_exists) fake.files.insert(fake.consts.DEFAULT_ZELVO_CONN_FILE);
    fake.returns("can_connect_to_postgresql", c.answers);
    // The write is made to fail because its warning names the host in use, which reveals whether
    // the configuration in memory was changed.
    fake.throws<DBAPIError>("update_node", "connection refused");

    EXPECT_EQ(join("passive"), std::nullopt);

    EXPECT_EQ(fake.called("can_connect_to_postgresql"), c.asks_connection);
    const std::string host = c.starts ? "localhost" : "self-host";
    if (c.asks_connection) {
      // The question is put with the configured host, "self-host"; localhost comes in only after
      // the service has been started.
      EXPECT_EQ(fake.args_of("can_connect_to_postgresql")["pg_config"], sample_config("self-host")[POSTGRES_SECTION]);
    }
    // The in-progress write failed: its text at debug, then the warning with the host in memory.
    EXPECT_EQ(fake.log_texts("debug"), (Ops{"connection refused"}));
    EXPECT_EQ(fake.log_texts("warning"), (Ops{format_message(mconsts_115, host)}));
    auto engines = fake.calls("refresh_engine");
    if (c.starts) {
      EXPECT_EQ(fake.args_of("enable_and_start_service")["name"], fake.consts.POSTGRES_SERVICE);
      Value local = sample_config("self-host")[POSTGRES_SECTION];
      local[PG_HOST] = "localhost";
      // One engine for the local database and two for the primary. The count is asserted because a
      // missing first call would shift the others.
      ASSERT_EQ(engines.size(), 3u);
      EXPECT_EQ(engines[0].args["pg_config"], local);
      // In memory only: nothing writes the current configuration back.
      EXPECT_FALSE(fake.called("update_current_config"));
    } else {
      EXPECT_FALSE(fake.called("enable_and_start_service"));
      ASSERT_EQ(engines.size(), 2u);
    }
    // Order: [local engine,] in-progress comment, primary engine, ..., primary engine, registration.
    const Ops writes = [&] {
      // Keeps the calls that move the engine or write to the node table, so their order can be
      // read without the steps in between.
      Ops out;
      for (const auto& op : fake.ops())
        if (op == "refresh_engine" || op == "update_node" || op == "add_or_update_node") out.push_back(op);
      return out;
    }();
    EXPECT_EQ(writes,
              (c.starts ? Ops{"refresh_engine", "update_node", "refresh_engine", "refresh_engine", "add_or_update_node"}
                        : Ops{"update_node", "refresh_engine", "refresh_engine", "add_or_update_node"}));
    // Whatever happened locally, the last engine belongs to the primary, so the registration is
    // written there.
    EXPECT_EQ(engines.back().args["pg_config"], primary[POSTGRES_SECTION]);
  }
}

// The in-progress comment's write must not stop the join, whatever it raises.
TEST_F(SecondaryJoin, AnyErrorOfTheInProgressWriteOnlyWarns) {
  // Each failure is scripted for one call, so the in-progress write meets it and a later
  // update_node would not.
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> fail;
    const char* text;
  } cases[] = {
      {"a database error", [](FakePlatform& f) { f.throws_once<DBAPIError>("update_node", "connection refused"); },
       "connection refused"},
      {"a key error", [](FakePlatform& f) { f.throws_once<KeyError>("update_node", "'comment'"); }, "'comment'"},
      {"a type error", [](FakePlatform& f) { f.throws_once<TypeError>("update_node", "not a text"); }, "not a text"},
      {"another platform error", [](FakePlatform& f) { f.throws_once("update_node", "table locked"); }, "table locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // Set anew because the warning is expected to name "self-host", the host of an unchanged
    // configuration.
    fake.current_config = sample_config("self-host");
    c.fail(fake);
    EXPECT_EQ(join("passive"), std::nullopt);
    // The error's own text goes to the debug log; the warning that follows names only the host.
    EXPECT_EQ(fake.log_texts("debug"), (Ops{c.text}));
    EXPECT_EQ(fake.log_texts("warning"), (Ops{format_message(mconsts_115, "self-host")}));
    // The join went on to its end: registered, flag removed.
    EXPECT_TRUE(fake.called("add_or_update_node"));
    EXPECT_TRUE(fake.called("remove_joincluster_flagfile"));
  }
}

TEST_F(SecondaryJoin, MetadataHoldsOnlyANonEmptySlotName) {
  // Empty text and null are treated alike: the key is left out, instead of being stored with an
  // empty value that would look like a slot.
  struct Case {
    Value slot;
    Value metadata;
  } cases[] = {
      {"slot_a", {{"slot_name", "slot_a"}}},
      {"", Value::object()},
      {nullptr, Value::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot.dump());
    reset();
    // Only the second entry varies; the backup directory in front of it has no part in the
    // metadata.
    fake.returns("configure_secondary_postgres", Value::array({"/b", c.slot}));
    EXPECT_EQ(join("passive"), std::nullopt);
    EXPECT_EQ(fake.args_of("add_or_update_node")["nodeMetadata"], c.metadata);
  }
}

TEST_F(SecondaryJoin, MonitoringRefreshAndSmeWarning) {
  // refresh_primary is the opposite of over_api: a join over the API refreshes without the
  // primary. The router entry is looked up only when sme is false, and the warning needs the entry
  // to be found as well.
  struct Case {
    bool installed;
    bool over_api;
    Value refresh_primary;  // absent: no refresh
    bool sme;
    bool router;
    bool asks_router;
    bool warns;
  } cases[] = {
      {true, false, true, true, true, false, false},
      {true, true, false, false, false, true, false},
      {false, true, nullptr, false, true, true, true},
  };
  for (const auto& c : cases) {
    reset();
    fake.returns("is_vistrel_installed", c.installed);
    fake.returns("is_sme_embedded", c.sme);
    fake.returns("router_entry_exists_in_db", c.router);
    EXPECT_EQ(join("passive", {.is_join_cluster_over_api = c.over_api}), std::nullopt);
    // An absent value stands for no call at all, not for a call with a null argument.
    if (is_absent(c.refresh_primary))
      EXPECT_FALSE(fake.called("refresh_vistrel_config"));
    else
      EXPECT_EQ(fake.args_of("refresh_vistrel_config"), (Value{{"refresh_primary", c.refresh_primary}}));
    EXPECT_EQ(fake.called("router_entry_exists_in_db"), c.asks_router);
    EXPECT_EQ(fake.console_texts("warning"),
              c.warns ? Ops{format_message(MCONSTS_SME_NOT_ENABLED_ON_NODE, "self-name")} : Ops{});
  }
}

// Failures inside the guarded completion: each ends with exit status 1, and
// rolls back once when the node was the primary when the join began.
TEST_F(SecondaryJoin, FailuresInTheGuardedBlock) {
  // The expected console and debug lines are the same with and without a rollback, so each case is
  // written once and run twice.
  struct Case {
    const char* what;
    std::string status;
    std::function<void(SecondaryJoin&)> fail;
    Ops console_errors;
    Ops debug_lines;
    const char* not_reached;
  } cases[] = {
      {"an error raised",
       "passive",
       [](SecondaryJoin& t) { t.fake.throws<DBAPIError>("add_or_update_node", "registration refused"); },
       {},
       {"registration refused"},
       "ch_generate_files"},
      // The guard takes any error, not only a database's.
      {"a key error raised",
       "passive",
       [](SecondaryJoin& t) { t.fake.throws<KeyError>("add_or_update_node", "'slot_name'"); },
       {},
       {"'slot_name'"},
       "ch_generate_files"},
      {"a type error raised",
       "passive",
       [](SecondaryJoin& t) { t.fake.throws<TypeError>("add_or_update_node", "the metadata is not a mapping"); },
       {},
       {"the metadata is not a mapping"},
       "ch_generate_files"},
      {"the API cache fails",
       "passive",
       [](SecondaryJoin& t) {
         // Scripted for a single call, so later calls get the normal answer again. Neither "out"
         // nor "err" is expected in the debug log; the user sees one fixed message.
         t.fake.returns_once("clear_api_cache", Value::array({2, "out", "err"}));
       },
       {S(mconsts_83)},
       {},
       "add_or_update_node"},
      {"the configuration files are not generated",
       "passive",
       [](SecondaryJoin& t) { t.fake.returns("ch_generate_files", false); },
       {},
       {},
       "remove_joincluster_flagfile"},
      {"the broker join fails",
       "active",
       [](SecondaryJoin& t) {
         // Status 2 is returned for every command, and the broker command is the first to run, so
         // the join ends there and the common files are not shared.
         t.fake.returns("execute_cmd", Value::array({2, "broker output", ""}));
       },
       {S(mconsts_174)},
       {"broker output"},  // the command's own output; the guard logs nothing
       "handle_services_for_secondary"},
  };
  for (const auto& c : cases) {
    for (bool can_rollback : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (can_rollback ? ", with rollback" : ", without rollback"));
      reset();
      // This answer, taken before any step changes the node, decides whether a failure is rolled
      // back.
      fake.returns("is_primary", can_rollback);
      // What the other cases scripted goes back to normal.
      fake.returns("execute_cmd", Value::array({0, "", ""}));
      fake.returns("clear_api_cache", Value::array({0, "", ""}));
      fake.returns("ch_generate_files", true);
      fake.returns("add_or_update_node", Value());
      // Comes after the normal answers are put back, since in the other order they would overwrite
      // the failure.
      c.fail(*this);

      EXPECT_EQ(join(c.status), 1);
      EXPECT_EQ(fake.console_texts("error"), c.console_errors);
      EXPECT_EQ(fake.log_texts("debug"), c.debug_lines);
      // At most one rollback may start per join, even when the failure is met inside the guard and
      // ends in an exit.
      EXPECT_EQ(rollbacks_started(), can_rollback ? 1u : 0u);
      EXPECT_EQ(rolled_back(), can_rollback);
      if (can_rollback) {
        // The rollback got the replica's backup directory.
        EXPECT_EQ(fake.calls("is_dir").at(0).args["path"], kReplica[0]);
      } else {
        // Left half joined: flag in place, HA service stopped.
        EXPECT_FALSE(fake.called("remove_joincluster_flagfile"));
        EXPECT_FALSE(fake.called("start_service"));
      }
      // index_of gives -1 for an operation that is not in the journal. The check covers the
      // rollback too, so the named step must be missing from it as well.
      const long failed_at = c.not_reached ? fake.index_of(c.not_reached) : -1;
      EXPECT_EQ(failed_at, -1) << fake.dump();
    }
  }
}

TEST_F(SecondaryJoin, AnExternalJoinRollsBackWithAnAbsentDirectory) {
  // With an external database the replica step does not run, so there is no backup directory to
  // hand to the rollback.
  primary[POSTGRES_SECTION][PG_EXTERNAL] = true;
  fake.returns("is_primary", true);
  // A false result late in the completion is enough to start the rollback; no error has to be
  // raised.
  fake.returns("ch_generate_files", false);
  EXPECT_EQ(join("passive"), 1);
  // The rollback did run, so the calls missing below were left out by it and not simply never
  // reached.
  EXPECT_TRUE(rolled_back());
  // Nothing of the local PostgreSQL is restored from a directory.
  EXPECT_FALSE(fake.called("is_dir"));
  EXPECT_FALSE(fake.called("restore_postgresql_configuration"));
  EXPECT_FALSE(fake.called("cleanup_inactive_slots"));
}

TEST_F(SecondaryJoin, ADrillRestoreIsNeverRolledBack) {
  const std::string drill_file = fake.consts.TEST_DR_BACKUP_DIR_TOP + "/db_config.yml";
  fake.files.insert(drill_file);
  fake.config_files[drill_file] = sample_config("saved");
  // Would allow a rollback if it were asked for. A drill restore does not put the question and so
  // treats the node as one that cannot be rolled back.
  fake.returns("is_primary", true);
  fake.throws("handle_services_for_secondary", "services stuck");
  EXPECT_EQ(join("passive", {.firedrill_restore = true}), 1);
  EXPECT_FALSE(fake.called("is_primary"));
  EXPECT_FALSE(fake.called("stop_service"));
  // The guard still logs the error and ends with status 1; only the rollback is left out.
  EXPECT_EQ(fake.log_texts("debug"), (Ops{"services stuck"}));
  EXPECT_FALSE(rolled_back());
}

TEST_F(SecondaryJoin, AMissingRejoinFileExitsWithoutRollback) {
  fake.returns("is_primary", true);
  // The file is needed because this is an active resume and the sample configuration names its
  // broker details. No file was added to the fake, so path_exists finds none.
  EXPECT_EQ(join("active", {.resume_cluster = true}), 1);
  const std::string path = fake.consts.SUSPEND_CLUSTER_BACKUP_DIR_TOP.get<std::string>() + "/db_config.yml";
  EXPECT_EQ(fake.console_texts("error"), (Ops{"Backup file " + path + " not found to rejoin previous cluster"}));
  // The exit is requested inside the guarded completion and passes through as an exit, not as an
  // error. It is neither logged nor answered by a rollback, although the node was a primary.
  EXPECT_TRUE(fake.log_texts("debug").empty());
  EXPECT_FALSE(rolled_back());
}

TEST_F(SecondaryJoin, ARollbackThatRaisesIsCaughtAndNotStartedAgain) {
  fake.returns("is_primary", true);
  // The rollback itself must fail, and it does so where it reads back the configuration that the
  // fixture normally provides.
  fake.config_files.clear();  // the rollback cannot read the standalone configuration
  // A failing cache starts the rollback from within the guarded block. The error raised by the
  // rollback is then caught by the same guard, which logs it but does not begin a second one.
  fake.returns("clear_api_cache", Value::array({1, "", ""}));
  EXPECT_EQ(join("passive"), 1);
  EXPECT_EQ(rollbacks_started(), 1u);
  // Asserted, since the next line reads the first entry.
  ASSERT_EQ(fake.log_texts("debug").size(), 1u);
  EXPECT_NE(fake.log_texts("debug")[0].find("no configuration file at"), std::string::npos);

  // Raised inside the guard's own handler, it reaches the caller.
  reset();
  // The first half left a failing cache behind, which would end the join before the registration
  // is reached.
  fake.returns("clear_api_cache", Value::array({0, "", ""}));
  fake.throws("add_or_update_node", "registration refused");
  // Here the guard has already caught the registration error and starts the rollback from its
  // handler. Nothing around that handler catches a further error, so it leaves the join as an
  // exception and not as status 1.
  EXPECT_THROW(join("passive"), PlatformError);
  // Only the registration error is logged; the rollback's own error travels to the caller instead.
  EXPECT_EQ(fake.log_texts("debug"), (Ops{"registration refused"}));
}

TEST_F(SecondaryJoin, AnErrorBeforeTheGuardedBlockPassesOnWithoutRollback) {
  fake.returns("is_primary", true);
  // The replica step lies after the HA service has been stopped and the flag file written, but
  // before the guarded completion begins.
  fake.throws("configure_secondary_postgres", "base backup failed");
  EXPECT_THROW(join("passive"), PlatformError);
  EXPECT_FALSE(rolled_back());
  // The node stays as the error found it: service stopped, flag file in place, configuration not
  // yet backed up or rewritten.
  EXPECT_TRUE(fake.called("stop_service"));
  EXPECT_TRUE(fake.called("create_joincluster_flagfile"));
  EXPECT_FALSE(fake.called("remove_joincluster_flagfile"));
  EXPECT_FALSE(fake.called("take_default_config_backup"));
  EXPECT_TRUE(fake.log_texts("debug").empty());
}

// An exit requested anywhere ends the join at once: no guard logs it, shows a
// message for it or rolls back.
TEST_F(SecondaryJoin, ProcessExitPassesEveryGuardUntouched) {
  // The places lie before, inside and after the steps that catch errors: the key import and the
  // in-progress write have guards of their own, and most of the others belong to the completion.
  const char* const places[] = {"import_active_key_for_join_cluster",
                                "update_node",
                                "sync_shared_data",
                                "clear_api_cache",
                                "add_or_update_node",
                                "ch_generate_files",
                                "cleanup_backup_dir"};
  // These two must answer with success for the join to go on; an absent value, which the other
  // places get, would not say so.
  const std::map<std::string, Value> kNormal = {{"ch_generate_files", true},
                                                {"clear_api_cache", Value::array({0, "", ""})}};
  // Counting up from 3 gives the seven places the statuses 3 to 9. None equals the 1 that the join
  // itself uses for failures, so a replaced status would be noticed.
  int status = 3;
  for (const char* op : places) {
    SCOPED_TRACE(op);
    reset();
    fake.returns("is_primary", true);
    fake.exits(op, status);
    EXPECT_EQ(join("passive"), status);
    // The operation that asked for the exit must be the last one recorded, which rules out any
    // later step, log line or rollback.
    EXPECT_EQ(fake.ops().back(), op);
    EXPECT_TRUE(fake.console_lines.empty());
    EXPECT_TRUE(fake.log_texts("debug").empty());
    EXPECT_TRUE(fake.log_texts("warning").empty());
    EXPECT_FALSE(rolled_back());
    // The scripted exit would outlast the reset and stop the next pass too early, so the operation
    // gets a normal answer back.
    fake.returns(op, kNormal.count(op) ? kNormal.at(op) : Value());
    ++status;
  }
}

}  // namespace
}  // namespace ha::testing
