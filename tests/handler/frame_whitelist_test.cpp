// Allow-listing of hosts on the fake platform.
#include <gtest/gtest.h>

#include "tests/support/handler_fixture.h"

namespace ha::testing {
namespace {

// sample_config supplies the database, search and broker sections that allow-listing needs. Tests
// about ports or missing sections put an altered copy in its place.
class Whitelist : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    fake.current_config = sample_config();
  }
  // A primary with other nodes: the allow-list is forwarded.
  void as_primary_with_others() {
    fake.returns("is_primary", true);
    fake.returns("get_other_cluster_node_hostnames", strings({"node2", "node3"}));
  }
};

// The text is split at commas, each piece is trimmed, and a repeat is dropped while the first
// occurrence keeps its place. ",a,,b,," splits into six pieces, four of them empty, and leaves the
// empty item, a and b.
TEST_F(Whitelist, ParsesTheHostText) {
  struct Case {
    std::string hosts;
    std::vector<std::string> expected;
  } cases[] = {
      {" db1 ,db2,db1", {"db1", "db2"}},       // blanks around names and repeats go
      {"\tdb1\n,  db1  ", {"db1"}},            // any white space around a name
      {"a,,b", {"a", "", "b"}},                // two commas: an empty item
      {",a,,b,,", {"", "a", "b"}},             // however many, the empty item is there once
      {"", {""}},                              // empty text: only the empty item
      {" , ", {""}},                           //
      {"Db1,db1,DB1", {"Db1", "db1", "DB1"}},  // letter case counts
      {"db 1,db2", {"db 1", "db2"}},           // blanks do not separate
      {"10.0.0.1,::1,10.0.0.1", {"10.0.0.1", "::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("hosts: '" + c.hosts + "'");
    fake.journal.clear();
    // Needed here because the forwarded command is among the things checked, and it is queued only
    // on a primary that has other nodes.
    as_primary_with_others();
    handler_.whitelist(c.hosts);
    const Value expected = strings(c.expected);
    // The validated, forwarded, allow-listed and opened lists are one and the same.
    EXPECT_EQ(fake.args_of("validate_hostnames")["hosts"], expected);
    EXPECT_EQ(fake.args_of("allow_external_connection_and_replication")["hosts"], expected);
    EXPECT_EQ(fake.args_of("open_hosts_and_ports_in_firewall")["hosts"], expected);
    std::string joined;
    // The comma goes between items, so an empty item stays visible: a, empty and b give "a,,b",
    // and a list holding just the empty item gives a command that ends right after the blank
    // behind --nodes.
    for (std::size_t i = 0; i < c.expected.size(); ++i) joined += (i ? "," : "") + c.expected[i];
    EXPECT_EQ(fake.args_of("add_cluster_command"), (Value{{"command_type", "perform-allow-list"},
                                                          {"command_line", "vqadm ha allowlist --nodes " + joined}}));
  }
}

// The forwarded command is queued before the local database and firewall changes. The secondary
// case lists another node on purpose: were the primary check dropped, a command would be queued
// and the sequence would differ.
TEST_F(Whitelist, ForwardsOnlyOnAPrimaryWithOtherNodesAndBeforeTheLocalChanges) {
  struct Case {
    const char* what;
    bool primary;
    Value others;
    std::vector<std::string> expected_ops;
  } cases[] = {
      {"primary with other nodes",
       true,
       strings({"node2"}),
       {"read_config_file", "validate_hostnames", "is_primary", "get_other_cluster_node_hostnames",
        "add_cluster_command", "allow_external_connection_and_replication", "open_hosts_and_ports_in_firewall",
        "logger.info"}},
      {"primary alone",
       true,
       Value::array(),
       {"read_config_file", "validate_hostnames", "is_primary", "get_other_cluster_node_hostnames",
        "allow_external_connection_and_replication", "open_hosts_and_ports_in_firewall", "logger.info"}},
      {"secondary",
       false,
       strings({"node1"}),
       {"read_config_file", "validate_hostnames", "is_primary", "allow_external_connection_and_replication",
        "open_hosts_and_ports_in_firewall", "logger.info"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.journal.clear();
    fake.logs.clear();
    fake.returns("is_primary", c.primary);
    fake.returns("get_other_cluster_node_hostnames", c.others);
    handler_.whitelist("db1,db2");
    EXPECT_EQ(fake.ops(), c.expected_ops) << fake.dump();
    EXPECT_EQ(fake.args_of("allow_external_connection_and_replication")["pg_config"],
              sample_config()[POSTGRES_SECTION]);
    EXPECT_EQ(fake.log_texts("info"), std::vector<std::string>{std::string(mconsts_17)});
  }
}

// The port list holds each value once, compared with the value rules (5432
// equals 5432.0 but not the text "5432"); the Erlang entry is one element.
TEST_F(Whitelist, BuildsThePortList) {
  struct Case {
    const char* what;
    // The first three values go into the configuration sections, the last two into the platform
    // constants.
    Value pg_port, es_port, mq_tls_port, erlang, mq_cluster;
    Value expected;  // in any order
  } cases[] = {
      {"plain", 5432, 9200, 5671, "25672", Value::array({4369, 5671}), Value::array({5432, 9200, 5671, "25672", 4369})},
      {"search port equals database port", 5432, 5432, 5671, "25672", Value::array({4369}),
       Value::array({5432, 5671, "25672", 4369})},
      {"cluster ports equal configured ones", 5432, 9200, 5671, "25672", Value::array({5432, 9200, 5671}),
       Value::array({5432, 9200, 5671, "25672"})},
      {"Erlang text naming several ports", 5432, 9200, 5671, "25672:25680,4370", Value::array({4369}),
       Value::array({5432, 9200, 5671, "25672:25680,4370", 4369})},
      {"Erlang list stays one element", 5432, 9200, 5671, Value::array({25672, 25673}), Value::array({25672}),
       Value::array({5432, 9200, 5671, Value::array({25672, 25673}), 25672})},
      {"number against text", 5432, "5432", 5671, "5671", Value::array({4369}),
       Value::array({5432, "5432", 5671, "5671", 4369})},
      {"integer against float", 5432, 5432.0, 5671, "25672", Value::array(), Value::array({5432, 5671, "25672"})},
      {"missing keys give one absent value", Value(), Value(), 5671, "25672", Value::array({4369}),
       Value::array({nullptr, 5671, "25672", 4369})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.journal.clear();
    Value config = sample_config();
    // An absent value removes the key instead of storing null, so the handler meets a key that is
    // really missing. In the last case the database and search ports are both missing, and
    // together they give one null in the list.
    auto put = [](Value& section, const char* key, const Value& v) {
      if (is_absent(v))
        section.erase(key);
      else
        section[key] = v;
    };
    put(config[POSTGRES_SECTION], PG_PORT, c.pg_port);
    put(config[ELASTICSEARCH_SECTION], ES_PORT, c.es_port);
    put(config[MQ_SECTION], MQ_TLS_PORT, c.mq_tls_port);
    fake.current_config = config;
    fake.consts.ERLANG_DISTRIBUTION_PORTS = c.erlang;
    fake.consts.MQ_CLUSTER_PORTS = c.mq_cluster;
    handler_.whitelist("db1");
    const Value ports = fake.args_of("open_hosts_and_ports_in_firewall")["ports"];
    ASSERT_TRUE(ports.is_array());
    // The sizes must agree and each expected value must occur exactly once, so a duplicate or an
    // additional port fails in whatever order the list is built.
    EXPECT_EQ(ports.size(), c.expected.size()) << ports.dump();
    for (const auto& e : c.expected) {
      int found = 0;
      // The text check keeps 5432 and "5432" apart while counting; the case with both forms
      // expects each of them once.
      for (const auto& p : ports) found += (equals(p, e) && p.is_string() == e.is_string()) ? 1 : 0;
      EXPECT_EQ(found, 1) << e.dump() << " in " << ports.dump();
    }
  }
}

// All three sections are fetched right after the configuration is read. Whichever one is missing,
// the run ends before the host names are validated, so no partial change is left behind.
TEST_F(Whitelist, AMissingSectionStopsBeforeAnything) {
  for (const char* section : {POSTGRES_SECTION, ELASTICSEARCH_SECTION, MQ_SECTION}) {
    SCOPED_TRACE(section);
    fake.journal.clear();
    Value config = sample_config();
    config.erase(section);
    fake.current_config = config;
    EXPECT_THROW(handler_.whitelist("db1"), KeyError);
    EXPECT_EQ(fake.ops(), std::vector<std::string>{"read_config_file"});
  }
}

TEST_F(Whitelist, ARefusedListEndsTheProcessBeforeAnythingIsQueuedOrChanged) {
  // Other nodes are present, so a command queued ahead of validation would appear in the steps.
  as_primary_with_others();
  fake.exits("validate_hostnames", 1);
  EXPECT_EQ(exit_of([&] { handler_.whitelist("db1;reboot"); }), 1);
  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"read_config_file", "validate_hostnames"}));
}

// Forwarding comes first and is not taken back, so the other nodes still receive the list when the
// local change fails. Cluster ports given as a bare number fail while the port list is built,
// which happens after database access is granted and before the firewall is called.
TEST_F(Whitelist, ALaterFailureLeavesTheForwardedCommandQueued) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> script;
    const char* last_op;
  } cases[] = {
      {"database access fails", [](FakePlatform& f) { f.throws("allow_external_connection_and_replication"); },
       "allow_external_connection_and_replication"},
      {"cluster ports are no collection", [](FakePlatform& f) { f.consts.MQ_CLUSTER_PORTS = 4369; },
       "allow_external_connection_and_replication"},
      {"firewall fails", [](FakePlatform& f) { f.throws("open_hosts_and_ports_in_firewall"); },
       "open_hosts_and_ports_in_firewall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.journal.clear();
    fake.logs.clear();
    // Undoes the scripts of the earlier cases. A leftover database error would make the second
    // case pass for the wrong reason, since it expects the same last step, and a leftover bare
    // number would stop the third case before the firewall.
    fake.consts.MQ_CLUSTER_PORTS = Value::array({4369});
    fake.returns("allow_external_connection_and_replication", Value());
    fake.returns("open_hosts_and_ports_in_firewall", Value());
    as_primary_with_others();
    c.script(fake);
    EXPECT_ANY_THROW(handler_.whitelist("db1"));
    EXPECT_EQ(fake.count("add_cluster_command"), 1u);
    EXPECT_EQ(fake.journal.back().op, c.last_op) << fake.dump();
    // The closing info line marks complete success, so it must be missing after any of these
    // failures.
    EXPECT_TRUE(fake.log_texts("info").empty());
  }
}

}  // namespace
}  // namespace ha::testing
