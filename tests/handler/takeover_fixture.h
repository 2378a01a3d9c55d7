// A fixture for the takeover tests: a secondary node (node2) of a cluster
// whose primary (node1) has failed, on the fake platform.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/handler_fixture.h"
#include "tests/support/recording_handler.h"

namespace ha::testing {

class TakeoverTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // A secondary's configuration follows its primary's: its database
    // section names the old primary's database.
    fake.current_config = sample_config("node1");
    fake.current_config[POSTGRES_SECTION][PG_PWD] = "cluster-pg";
    fake.current_config[MQ_SECTION][MQ_PWD] = "cluster-mq";
    standalone = sample_config("localhost");
    standalone[POSTGRES_SECTION][PG_PWD] = "standalone-pg";
    standalone[MQ_SECTION][MQ_PWD] = "standalone-mq";
    fake.config_files[fake.consts.DEFAULT_ZELVO_CONN_FILE] = standalone;
    fake.returns("get_node_from_db_or_list_node_file", own_record("active"));
    fake.returns("get_other_cluster_nodes", other_nodes);
    fake.returns("get_other_cluster_node_hostnames", strings({"node1", "node3"}));
    fake.returns("get_zelvo_services_list", strings({"svc-a", "svc-b"}));
    fake.returns("reindex_elasticsearch", Value::array({0, "", ""}));
    fake.returns("is_sme_embedded", true);
  }

  static Value own_record(const Value& status) {
    Value r{{"nodeId", "node-self"}, {"nodeName", "node2"}};
    if (!status.is_null()) r["status"] = status;
    return r;
  }

  // Runs the takeover; the exit status when it ended the process.
  std::optional<int> run(const handler::TakeoverOptions& options = {}) {
    return exit_of([&] { subject.takeover_as_active_primary(options); });
  }

  // The journal's operation names, keeping only those in `keep`.
  std::vector<std::string> only(const std::set<std::string>& keep) const {
    std::vector<std::string> out;
    for (const auto& c : fake.journal)
      if (keep.count(c.op)) out.push_back(c.op);
    return out;
  }

  // The takeover's confirmations: every prompt but the closing re-join question.
  std::vector<Call> confirmations() const {
    std::vector<Call> out;
    for (const auto& c : fake.calls("take_yes_no_input"))
      if (!(c.args.contains("validation_msg") && c.args["validation_msg"] == S(mconsts_131))) out.push_back(c);
    return out;
  }

  // Whether a log line of that level and text was written.
  bool logged(const std::string& level, const std::string& text) const {
    for (const auto& l : fake.logs)
      if (l.level == level && l.text == text) return true;
    return false;
  }

  Value standalone;
  Value other_nodes = Value::array({
      {{"nodeId", "node-1"}, {"nodeName", "node1"}, {"status", "active"}},
      {{"nodeId", "node-3"}, {"nodeName", "node3"}, {"status", "passive"}},
  });
  // The handler's own methods the takeover calls through `this` (the database
  // check, the allow-list) are journaled, so that their place in the sequence
  // shows; a test lets one run as built with subject.set(op, Mode::through).
  RecordingHandler subject{fake, {{"takeover_as_active_primary", RecordingHandler::Mode::real}}};
};

}  // namespace ha::testing
