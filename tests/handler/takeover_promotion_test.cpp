// Takeover: the passive node's broker, the promotion of a local database, the
// re-pointing to external services, the service hand-over and the wait.
#include "tests/handler/takeover_fixture.h"

namespace ha::testing {
namespace {

using handler::TakeoverOptions;

// The standalone configuration reads (with a path), in journal order.
std::vector<Call> standalone_reads(const FakePlatform& fake) {
  // The current configuration is read without a conffile argument; those reads are dropped here,
  // so the size of the result is the number of standalone reads.
  std::vector<Call> out;
  for (const auto& c : fake.calls("read_config_file"))
    if (c.args.contains("conffile")) out.push_back(c);
  return out;
}

struct StatusCase {
  const char* name;
  std::optional<Value> record;  // nothing: no record at all
  // Whether the node is expected to be treated as passive, which is not the same as having that
  // status: a node without a record counts too.
  bool passive;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class TakeoverNodeStatus : public TakeoverTest, public ::testing::WithParamInterface<StatusCase> {};

// A passive node enables and flushes its broker and then reads the standalone configuration a
// second time. A node that is not passive skips all three and makes do with one standalone read.
TEST_P(TakeoverNodeStatus, PassiveNodeGetsItsOwnBrokerReadyBeforeTheDatabaseChanges) {
  const auto& c = GetParam();
  // No record is passed on as a null value, which keeps that case apart from the empty object of
  // EmptyRecord.
  fake.returns("get_node_from_db_or_list_node_file", c.record ? *c.record : Value());

  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  EXPECT_EQ(fake.called("enable_service"), c.passive);
  EXPECT_EQ(fake.called("flush_rabbitmq_database"), c.passive);
  EXPECT_EQ(standalone_reads(fake).size(), c.passive ? 2u : 1u);
  // The password travels in memory only, to the password sync at the end.
  Value synced = fake.args_of("sync_local_mq_password")["config"];
  // Apart from the broker password of a passive node, the synced configuration must equal the
  // current one in every key, so a change to another section fails here.
  Value expected = fake.current_config;
  if (c.passive) expected[MQ_SECTION][MQ_PWD] = "standalone-mq";
  EXPECT_EQ(synced, expected);
  EXPECT_FALSE(fake.called("update_current_config"));
  if (c.passive) {
    EXPECT_EQ(fake.args_of("enable_service")["name"], "rabbitmq-server");
    // Of the three reads two are standalone ones, the last of them after the flush. Slots and
    // promotion must come after all broker steps.
    EXPECT_EQ(
        only({"enable_service", "flush_rabbitmq_database", "read_config_file", "create_other_nodes_slot",
              "promote_as_master"}),
        (std::vector<std::string>{"read_config_file", "read_config_file", "enable_service", "flush_rabbitmq_database",
                                  "read_config_file", "create_other_nodes_slot", "promote_as_master"}));
  }
}

// No record and an empty record both count as passive. A record that has contents but no status
// does not, and neither does "PASSIVE", as the status is compared with regard to case.
INSTANTIATE_TEST_SUITE_P(
    Table, TakeoverNodeStatus,
    ::testing::Values(StatusCase{"Passive", Value{{"nodeId", "node-self"}, {"status", "passive"}}, true},
                      StatusCase{"Active", Value{{"nodeId", "node-self"}, {"status", "active"}}, false},
                      StatusCase{"RecordWithoutStatus", Value{{"nodeId", "node-self"}}, false},
                      StatusCase{"PassiveInCapitals", Value{{"nodeId", "node-self"}, {"status", "PASSIVE"}}, false},
                      StatusCase{"NoRecord", std::nullopt, true}, StatusCase{"EmptyRecord", Value::object(), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The node must be passive for this, as an active one reads the standalone file once. Different
// passwords in the two reads show which one is used.
TEST_F(TakeoverTest, PassiveNodeUsesTheStandaloneConfigurationReadAgain) {
  fake.returns("get_node_from_db_or_list_node_file", own_record("passive"));
  Value reread = standalone;
  reread[MQ_SECTION][MQ_PWD] = "reread-mq";
  reread[POSTGRES_SECTION][PG_PWD] = "reread-pg";
  int reads = 0;
  fake.on("read_config_file", [&](const Value& args) -> Value {
    if (!args.contains("conffile")) return Value();
    // The counter moves only for reads with a path: read 1 gets the original contents, later ones
    // the changed passwords.
    return ++reads == 1 ? standalone : reread;
  });

  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  // Broker and database password both come from the second read; keeping the first result for
  // either would give "standalone-mq" or "standalone-pg" here.
  EXPECT_EQ(fake.args_of("sync_local_mq_password")["config"][MQ_SECTION][MQ_PWD], "reread-mq");
  EXPECT_EQ(fake.args_of("restore_vantpgsql_password")["original_pwd"], "reread-pg");
}

// The missing password is noticed after the broker has been enabled and flushed, but before slots,
// promotion or a configuration write. The broker steps are thus already done when the error ends
// the run.
TEST_F(TakeoverTest, PassiveNodeWithoutStandaloneBrokerPasswordStopsBeforeTheDatabaseChanges) {
  // A null record makes the node passive, so that the broker password is needed at all.
  fake.returns("get_node_from_db_or_list_node_file", Value());
  fake.config_files[fake.consts.DEFAULT_ZELVO_CONN_FILE][MQ_SECTION].erase(MQ_PWD);

  EXPECT_THROW(run({.interactive = false}), KeyError);
  EXPECT_TRUE(fake.called("enable_service"));
  EXPECT_TRUE(fake.called("flush_rabbitmq_database"));
  EXPECT_FALSE(fake.called("create_other_nodes_slot"));
  EXPECT_FALSE(fake.called("promote_as_master"));
  EXPECT_FALSE(fake.called("update_current_config"));
}

// Follows the two passwords: the promotion connects with "cluster-pg", the one in use so far, and
// the restore afterwards sets "standalone-pg".
TEST_F(TakeoverTest, LocalDatabaseIsPromotedWithTheCurrentPasswordThenGetsTheStandaloneOneBack) {
  EXPECT_EQ(run({.interactive = false}), std::nullopt);

  // The expected connection data mix two sources: the standalone section, so host and port are the
  // node's own, with the current configuration's password put in.
  Value with_current_pwd = standalone[POSTGRES_SECTION];
  with_current_pwd[PG_PWD] = "cluster-pg";
  EXPECT_EQ(fake.args_of("create_other_nodes_slot")["other_nodes"], other_nodes);
  EXPECT_EQ(fake.args_of("promote_as_master")["pg_config"], with_current_pwd);
  // pg_config still holds the current password because it is needed to connect; original_pwd is
  // the one to set.
  EXPECT_EQ(fake.args_of("restore_vantpgsql_password"),
            (Value{{"pg_config", with_current_pwd}, {"original_pwd", "standalone-pg"}}));
  // The default file is restored between the promotion and the password change, and the services
  // are handed over after all of these.
  EXPECT_EQ(only({"create_other_nodes_slot", "promote_as_master", "restore_default_conf_file",
                  "restore_vantpgsql_password", "handle_services_for_takeover"}),
            (std::vector<std::string>{"create_other_nodes_slot", "promote_as_master", "restore_default_conf_file",
                                      "restore_vantpgsql_password", "handle_services_for_takeover"}));
  EXPECT_FALSE(fake.called("update_current_config"));
}

// The slots are for the other nodes to follow this one, and in a drill they are not asked to join
// it.
TEST_F(TakeoverTest, DrillPromotesWithoutSlotsForTheOtherNodes) {
  fake.returns("get_node_from_db_or_list_node_file", own_record("passive"));

  EXPECT_EQ(run({.is_firedrill = true}), std::nullopt);
  EXPECT_FALSE(fake.called("create_other_nodes_slot"));
  EXPECT_EQ(only({"promote_as_master", "restore_default_conf_file", "restore_vantpgsql_password"}),
            (std::vector<std::string>{"promote_as_master", "restore_default_conf_file", "restore_vantpgsql_password"}));
}

// The section is needed even if the database is external and nothing gets promoted. The KeyError
// comes before any configuration is written, so the current file stays as it was.
TEST_F(TakeoverTest, StandaloneConfigurationWithoutDatabaseSectionStopsEvenForAnExternalDatabase) {
  fake.current_config[POSTGRES_SECTION][PG_EXTERNAL] = true;
  fake.config_files[fake.consts.DEFAULT_ZELVO_CONN_FILE].erase(POSTGRES_SECTION);

  EXPECT_THROW(run({.interactive = false}), KeyError);
  EXPECT_FALSE(fake.called("update_current_config"));
  EXPECT_FALSE(fake.called("handle_services_for_takeover"));
}

// Which external services are carried into the standalone configuration.
struct ExternalCase {
  const char* name;
  std::optional<Value> pg_external;  // nothing: the key is missing
  // Not optional like its neighbours: a null value stands for the flag without a setting.
  Value archival_external;
  std::optional<Value> es_external;  // nothing: the key is missing
  bool is_firedrill;
  // Expected to be true when the database flag is false or missing; an external database is not
  // promoted.
  bool promotes;
  std::vector<std::string> copied;  // sections of the current configuration in the written one
  int writes;                       // update_current_config calls
};

void PrintTo(const ExternalCase& c, std::ostream* os) { *os << c.name; }

// The node is passive, so these cases also show the broker password in the in-memory configuration
// next to what is written to the file.
class TakeoverExternalServices : public TakeoverTest, public ::testing::WithParamInterface<ExternalCase> {
 protected:
  void SetUp() override {
    TakeoverTest::SetUp();
    fake.returns("get_node_from_db_or_list_node_file", own_record("passive"));
    // The cluster's sections differ from the standalone ones in every key,
    // and carry a key the standalone ones lack.
    fake.current_config[ARCHIVAL_SECTION][ARCHIVAL_HOST] = "archive.cluster";
    fake.current_config[ELASTICSEARCH_SECTION][ES_PORT] = 9201;
    fake.current_config[ELASTICSEARCH_SECTION]["es_host"] = "search.cluster";
  }
};

// Builds the expected file from the standalone configuration plus the copied sections, and
// compares it with the last write.
TEST_P(TakeoverExternalServices, AreCarriedIntoTheStandaloneConfiguration) {
  const auto& c = GetParam();
  Value& current = fake.current_config;
  if (c.pg_external)
    current[POSTGRES_SECTION][PG_EXTERNAL] = *c.pg_external;
  else
    current[POSTGRES_SECTION].erase(PG_EXTERNAL);
  current[ARCHIVAL_SECTION][ARCHIVAL_EXTERNAL] = c.archival_external;
  if (c.es_external)
    current[ELASTICSEARCH_SECTION][ES_EXTERNAL] = *c.es_external;
  else
    current[ELASTICSEARCH_SECTION].erase(ES_EXTERNAL);
  Value pointed_local = Value{{"es_port", 9200}, {"es_host", "localhost"}};
  // Returns a changed copy and leaves its argument alone, so the new search section reaches the
  // written file only if the caller uses the returned value.
  fake.on("point_localhost_es", [&](const Value& args) {
    Value changed = args["standalone_config"];
    changed[ELASTICSEARCH_SECTION] = pointed_local;
    return changed;
  });

  EXPECT_EQ(run({.is_firedrill = c.is_firedrill, .interactive = false}), std::nullopt);
  EXPECT_EQ(fake.called("promote_as_master"), c.promotes);
  EXPECT_EQ(fake.called("restore_default_conf_file"), c.promotes);
  auto writes = fake.calls("update_current_config");
  // Asserted, not just expected, because writes.back() on an empty list would be undefined.
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(c.writes));
  if (c.writes > 0) {
    Value expected = standalone;
    for (const auto& section : c.copied) expected[section] = current[section];
    // A drill with an external search service does not take over the cluster's search section; it
    // gets the one that points to the local host. A missing flag counts as not external.
    const bool drill_points_local = c.is_firedrill && c.es_external && truthy(*c.es_external);
    if (drill_points_local) {
      expected[ELASTICSEARCH_SECTION] = pointed_local;
      auto point = fake.args_of("point_localhost_es");
      Value current_in_memory = current;  // a passive node: it carries the standalone broker password by now
      current_in_memory[MQ_SECTION][MQ_PWD] = "standalone-mq";
      // The function is given the current configuration as changed in memory, not as it stands in
      // the file, hence the adjusted copy.
      EXPECT_EQ(point["current_config"], current_in_memory);
      EXPECT_EQ(point["flag"], false);
    }
    // Every write stores the whole standalone configuration as it stands by then.
    EXPECT_EQ(writes.back().args, (Value{{"config", expected}}));
    // Without a file_path the write goes to the default target, so no row may pass one.
    for (const auto& w : writes) EXPECT_FALSE(w.args.contains("file_path"));
  }
  EXPECT_EQ(fake.called("point_localhost_es"), c.is_firedrill && c.es_external && truthy(*c.es_external));
  auto services = fake.args_of("handle_services_for_takeover");
  // The flag is handed over unconverted: "yes" stays the text "yes" and a missing key becomes
  // null.
  EXPECT_EQ(services["is_external_db"], c.pg_external ? *c.pg_external : Value());  // as read
  EXPECT_EQ(services["is_firedrill"], c.is_firedrill);
}

// Each external service adds one write: database, archival and search together make 3. An external
// database also brings the archival section along, even if archival is not external. "yes" counts
// as set, null does not. ExternalSearchDrill copies nothing but still writes once, with the local
// search section.
INSTANTIATE_TEST_SUITE_P(
    Table, TakeoverExternalServices,
    ::testing::Values(
        ExternalCase{"AllLocal", false, false, false, false, true, {}, 0},
        ExternalCase{"DatabaseFlagMissing", std::nullopt, false, std::nullopt, false, true, {}, 0},
        ExternalCase{"ExternalDatabase", true, false, false, false, false, {POSTGRES_SECTION, ARCHIVAL_SECTION}, 1},
        ExternalCase{
            "ExternalDatabaseFlagAsText", "yes", false, false, false, false, {POSTGRES_SECTION, ARCHIVAL_SECTION}, 1},
        ExternalCase{
            "ExternalDatabaseAndArchival", true, true, false, false, false, {POSTGRES_SECTION, ARCHIVAL_SECTION}, 2},
        ExternalCase{"ExternalArchivalOnly", false, true, false, false, true, {ARCHIVAL_SECTION}, 1},
        ExternalCase{"ArchivalFlagAbsent", false, nullptr, false, false, true, {}, 0},
        ExternalCase{"ExternalSearchTakeover", false, false, true, false, true, {ELASTICSEARCH_SECTION}, 1},
        ExternalCase{"ExternalSearchDrill", false, false, true, true, true, {}, 1},
        ExternalCase{"EverythingExternal",
                     true,
                     true,
                     true,
                     false,
                     false,
                     {POSTGRES_SECTION, ARCHIVAL_SECTION, ELASTICSEARCH_SECTION},
                     3}),
    [](const auto& info) { return std::string(info.param.name); });

// The write for the database already holds the cluster's archival section, so the one for archival
// changes nothing more and both calls carry equal contents.
TEST_F(TakeoverTest, ExternalDatabaseWithExternalArchivalWritesTheSameContentsTwice) {
  fake.current_config[POSTGRES_SECTION][PG_EXTERNAL] = true;
  fake.current_config[ARCHIVAL_SECTION][ARCHIVAL_EXTERNAL] = true;

  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  auto writes = fake.calls("update_current_config");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].args, writes[1].args);
  // Slots and password restore belong to the promotion, which an external database does not get.
  EXPECT_FALSE(fake.called("create_other_nodes_slot"));
  EXPECT_FALSE(fake.called("restore_vantpgsql_password"));
}

// The archival flag is set just to cause a write; with everything local there would be no written
// file to look at.
TEST_F(TakeoverTest, ExternalArchivalWithLocalDatabaseKeepsTheStandalonePasswordInTheWrittenFile) {
  fake.current_config[ARCHIVAL_SECTION][ARCHIVAL_EXTERNAL] = true;

  EXPECT_EQ(run({.interactive = false}), std::nullopt);
  // The promotion's copy with the cluster password is a copy: the file keeps the standalone password.
  EXPECT_EQ(fake.args_of("update_current_config")["config"][POSTGRES_SECTION][PG_PWD], "standalone-pg");
  EXPECT_EQ(fake.args_of("promote_as_master")["pg_config"][PG_PWD], "cluster-pg");
}

// Checks five neighbouring journal entries, so any step pushed in between fails. The timestamp is
// fetched after the wait, not before.
TEST_F(TakeoverTest, ServicesAreHandedOverThenTheCacheIsClearedAndTheNodeWaitsFiveSeconds) {
  EXPECT_EQ(run({.interactive = false}), std::nullopt);

  long hand_over = fake.index_of("handle_services_for_takeover");
  ASSERT_GE(hand_over, 0);
  std::vector<std::string> next;
  // Starts at the hand-over itself, so offsets 1 to 3 below are the cache call, the log line and
  // the wait.
  for (long i = hand_over; i < hand_over + 5; ++i) next.push_back(fake.journal.at(i).op);
  EXPECT_EQ(next, (std::vector<std::string>{"handle_services_for_takeover", "clear_api_cache_with_retries",
                                            "logger.info", "sleep", "get_ha_format_timestamp"}));
  EXPECT_EQ(fake.journal.at(hand_over + 1).args["retries"], 3);
  EXPECT_EQ(fake.journal.at(hand_over + 2).args["text"], format_message(mconsts_27, 5));
  EXPECT_EQ(fake.journal.at(hand_over + 3).args["seconds"], 5.0);
  EXPECT_EQ(fake.args_of("handle_services_for_takeover"), (Value{{"is_external_db", false}, {"is_firedrill", false}}));
}

// An error in the promotion is not caught. The single update_node is the in-progress one; the
// final row, the default file and the service hand-over are not reached.
TEST_F(TakeoverTest, FailedPromotionEndsTheTakeoverWithTheInProgressCommentLeft) {
  fake.throws("promote_as_master", "pg_ctl promote failed");

  EXPECT_THROW(run({.interactive = false}), PlatformError);
  EXPECT_EQ(fake.count("update_node"), 1u);
  EXPECT_FALSE(fake.called("restore_default_conf_file"));
  EXPECT_FALSE(fake.called("handle_services_for_takeover"));
}

}  // namespace
}  // namespace ha::testing
