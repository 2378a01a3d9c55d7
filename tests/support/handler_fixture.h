// A fixture for handler tests: a fresh fake platform with the handler loaded
// on it, unloaded again after the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/fake_platform.h"
#include "utilities/ha/handler/handler.h"

namespace ha::testing {

// A message constant as text.
inline std::string S(std::string_view v) { return std::string(v); }

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.consts.SELF_NODE_ID = "node-self";
    handler::load(fake.platform());
    fake.journal.clear();  // the load's own calls are the load test's business
  }
  void TearDown() override { handler::unload(); }

  // The exit status an operation ended the process with, or nothing when it returned.
  std::optional<int> exit_of(const std::function<void()>& fn) { return exit_status_of(fn); }

  FakePlatform fake;
  handler::ZelvoHAHandler handler_;
};

// A row of the node table, as the node-table reads give it.
inline Value node_record(const Value& id, const Value& name, const Value& status) {
  return Value{{"nodeId", id}, {"nodeName", name}, {"status", status}};
}

// A complete node configuration with a local database, broker, search service
// and archival store; tests change what they need.
inline Value sample_config(const std::string& host = "node1") {
  return Value{
      {POSTGRES_SECTION, {{PG_HOST, host}, {PG_PORT, 5432}, {PG_PWD, "pg-secret"}, {PG_EXTERNAL, false}}},
      {MQ_SECTION,
       {{MQ_HOST, host},
        {MQ_HOST_PRIMARY, host},
        {NODENAME, "rabbit@" + host},
        {ERLANG_COOKIE, "cookie"},
        {MQ_TLS_PORT, 5671},
        {MQ_PWD, "mq-secret"}}},
      {ELASTICSEARCH_SECTION, {{ES_PORT, 9200}, {ES_EXTERNAL, false}}},
      {ARCHIVAL_SECTION, {{ARCHIVAL_HOST, "localhost"}, {ARCHIVAL_PORT, 9000}, {ARCHIVAL_EXTERNAL, false}}},
  };
}

}  // namespace ha::testing
