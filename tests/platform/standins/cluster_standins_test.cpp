/*
 * Drives the local platform's search, monitoring and API cache objects and checks what they leave
 * on disk. Their state lies in files under the fixture's standins folder, so the tests read
 * results back from JSON there as well as from return values. One test also runs the command-line
 * tool as a separate process, which reaches the same state through the settings path in its
 * environment. Refusals arrive either as a PlatformError or as a result with code 1 and a message.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/cluster/cluster_fixture.h"
#include "tests/support/handler_fixture.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/standins/standins.h"

namespace ha::platform::local::testing {
namespace {

class StandinTest : public ClusterTest {
 protected:
  Elasticsearch& es() { return platform().es; }
  std::string standin(const std::string& name) const { return dir / ("standins/" + name); }
};

TEST_F(StandinTest, PointLocalhostEsMakesTheStandaloneSearchEntriesNameThisNode) {
  // The host here differs from the ones in the standalone cases, so a value copied from the wrong
  // configuration would show up in the comparison.
  const Value current =
      Value{{ELASTICSEARCH_SECTION, {{ES_HOST, "search.cluster.example"}, {ES_PORT, 443}, {ES_EXTERNAL, true}}}};
  const Value external_search{{ES_HOST, "search.example"}, {ES_PORT, 443}, {ES_EXTERNAL, true}, {ES_USER, "elastic"}};
  struct Case {
    const char* what;
    Value standalone;
    Value expected_section;
  } cases[] = {
      {"an external service with credentials",
       Value{{POSTGRES_SECTION, {{PG_HOST, "localhost"}}}, {ELASTICSEARCH_SECTION, external_search}},
       Value{{ES_HOST, "localhost"}, {ES_PORT, 9201}, {ES_EXTERNAL, false}, {ES_USER, "elastic"}}},
      {"a local service without a host entry", Value{{ELASTICSEARCH_SECTION, {{ES_PORT, 9200}, {ES_EXTERNAL, false}}}},
       Value{{ES_PORT, 9201}, {ES_EXTERNAL, false}, {ES_HOST, "localhost"}}},
      {"no search section at all", Value{{POSTGRES_SECTION, Value::object()}},
       Value{{ES_HOST, "localhost"}, {ES_PORT, 9201}, {ES_EXTERNAL, false}}},
  };
  for (auto& c : cases) {
    // The call edits its second argument in place; working on a copy keeps c.standalone as the
    // untouched reference for the comparison below.
    Value standalone = c.standalone;
    es().point_localhost_es(current, standalone, false);
    EXPECT_TRUE(equals(standalone[ELASTICSEARCH_SECTION], c.expected_section)) << c.what << ": " << standalone.dump();
    // Nothing else in the standalone configuration changes, nor the current one, nor any file.
    Value others = standalone;
    // Erasing the section from both sides leaves the rest to compare; in the last case the
    // original has none, and erasing an absent key does nothing.
    others.erase(ELASTICSEARCH_SECTION);
    Value before = c.standalone;
    before.erase(ELASTICSEARCH_SECTION);
    EXPECT_TRUE(equals(others, before)) << c.what;
  }
  EXPECT_EQ(current[ELASTICSEARCH_SECTION][ES_HOST], "search.cluster.example");
  EXPECT_FALSE(std::filesystem::exists(dir / "conf/zelvo.yml"));

  Value not_a_config = Value::array();
  EXPECT_THROW(es().point_localhost_es(current, not_a_config, false), PlatformError);
}

TEST_F(StandinTest, TheSearchServiceKeepsItsCredentialsAsAHashInAnOwnerOnlyFile) {
  es().restore_password_es(nullptr);  // an absent section changes nothing
  EXPECT_FALSE(std::filesystem::exists(standin("elasticsearch/state.json")));

  es().restore_password_es(Value{{ES_PORT, 9200}, {ES_USER, "elastic"}, {ES_PWD, "es-secret"}});
  const std::string text = slurp(standin("elasticsearch/state.json"));
  EXPECT_EQ(text.find("es-secret"), std::string::npos) << text;
  const Value state = Value::parse(text);
  EXPECT_EQ(state["user"], "elastic");
  // Searching from position 0 makes this a prefix test: the result is 0 if the text starts with
  // $6$, the SHA-512 mark of crypt hashes.
  EXPECT_EQ(state["password_hash"].get<std::string>().rfind("$6$", 0), 0u);
  EXPECT_EQ(mode_of(standin("elasticsearch/state.json")), 0600u);
  EXPECT_EQ(slurp(dir / "log/ha.log").find("es-secret"), std::string::npos);

  // A section without a user and password replaces the earlier state, so the old hash must go
  // rather than linger.
  es().restore_password_es(Value{{ES_PORT, 9200}});
  EXPECT_FALSE(Value::parse(slurp(standin("elasticsearch/state.json"))).contains("password_hash"));
}

TEST_F(StandinTest, CredentialChecksRefuseIncompleteSections) {
  // Acceptance means returning without an exception. A local service needs no host, and a port may
  // be given as text.
  es().validate_es_credentials(Value{{ES_PORT, 9200}, {ES_EXTERNAL, false}});
  es().validate_es_credentials(
      Value{{ES_HOST, "search.example"}, {ES_PORT, "9243"}, {ES_EXTERNAL, true}, {ES_USER, "elastic"}, {ES_PWD, "pw"}});
  // In order: no section, no port, a port above 65535, an external service without a host, a host
  // with a space, a user without a password, and an empty password.
  const Value bad[] = {
      nullptr,
      Value{{ES_EXTERNAL, false}},
      Value{{ES_PORT, 70000}},
      Value{{ES_PORT, 9200}, {ES_EXTERNAL, true}},
      Value{{ES_PORT, 9200}, {ES_EXTERNAL, true}, {ES_HOST, "bad host"}},
      Value{{ES_PORT, 9200}, {ES_USER, "elastic"}},
      Value{{ES_PORT, 9200}, {ES_USER, "elastic"}, {ES_PWD, ""}},
  };
  for (const auto& section : bad) EXPECT_THROW(es().validate_es_credentials(section), PlatformError) << section.dump();
}

TEST_F(StandinTest, AReindexNeedsTheSearchServiceRunningAndCountsInTheStateFile) {
  CommandResult r = es().reindex_elasticsearch();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("not running"), std::string::npos);
  local().service_manager().start("elasticsearch");
  r = es().reindex_elasticsearch();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(es().reindex_elasticsearch().code, 0);
  // Two successful runs give 2, which shows that the refused first call was not counted.
  EXPECT_EQ(Value::parse(slurp(standin("elasticsearch/state.json")))["reindex_count"], 2);

  // The command the operator is told to run when a takeover's reindex failed.
  Command reindex;
  reindex.argv = {VQADM_BINARY, "es", "reindex"};
  reindex.env = {{kSettingsPathVariable, settings_file}};
  r = run_command(reindex).result;
  EXPECT_EQ(r.code, 0) << r.err;
  // The number continues from the two runs made in this process, so the tool and the es() object
  // share one counter.
  EXPECT_NE(r.out.find("reindex 3"), std::string::npos) << r.out;
  local().service_manager().stop("elasticsearch");
  r = run_command(reindex).result;
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is not running"), std::string::npos) << r.err;
}

TEST_F(StandinTest, TheMonitoringRefreshDoesNothingWhenTheProductIsAbsent) {
  Monitoring& vistrel = platform().vistrel;
  EXPECT_FALSE(vistrel.is_vistrel_installed());
  vistrel.refresh_vistrel_config(true);  // no configuration to read, and none needed
  EXPECT_FALSE(std::filesystem::exists(standin("vistrel")));

  std::filesystem::create_directories(standin("vistrel"));
  // With this empty file in place the product counts as installed, and the refresh then takes the
  // primary from the configuration written below.
  spit(standin("vistrel/installed"), "");
  std::filesystem::create_directories(dir / "conf");
  write_yaml_file(dir / "conf/zelvo.yml", config_with_primary("node1"));
  EXPECT_TRUE(vistrel.is_vistrel_installed());
  vistrel.refresh_vistrel_config(false);
  const Value doc = Value::parse(slurp(standin("vistrel/cluster.json")));
  EXPECT_EQ(doc["primary"], "node1");
  EXPECT_EQ(doc["node_id"], "node-test");
  EXPECT_EQ(doc["refresh_primary"], false);
  EXPECT_EQ(mode_of(standin("vistrel/cluster.json")), 0600u);
}

TEST_F(StandinTest, ClearingTheApiCacheDropsTheCachedResponsesAndSaysSo) {
  std::filesystem::create_directories(standin("api_cache/nested"));
  // Two top-level entries, one folder and one file, give the expected count of 2.
  spit(standin("api_cache/a.json"), "{}");
  CommandResult r = platform().host.clear_api_cache();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "cleared 2 cached API responses\n");
  EXPECT_TRUE(std::filesystem::is_empty(standin("api_cache")));
  EXPECT_EQ(Value::parse(slurp(standin("api_cache.json")))["dropped"], 2);
  EXPECT_EQ(platform().host.clear_api_cache_with_retries(3).code, 0);

  // A cache that cannot be cleared is a failure, reported in the result.
  std::filesystem::remove_all(standin("api_cache"));
  // A plain file in the folder's place makes clearing fail, and the failure arrives as code 1
  // rather than as an exception.
  spit(standin("api_cache"), "not a folder");
  r = platform().host.clear_api_cache_with_retries(1);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot clear the API cache"), std::string::npos);
}

}  // namespace
}  // namespace ha::platform::local::testing
