// Who replaced a primary, and who already took over: the rule every node
// applies to its own node table and to what the other nodes' tables say.
#include <gtest/gtest.h>

#include "utilities/ha/platform/local/cluster/fence.h"

namespace ha::platform::local::testing {
namespace {

Value row(const char* id, const char* status, const char* role, const char* comment = "") {
  return {{"nodeId", id},
          {"nodeName", std::string("host-") + id},
          {"status", status},
          {"role", role},
          {"comment", comment}};
}

PeerAnswer answer(const char* host, const char* database, Value nodes, bool fenced = false, bool firedrill = false,
                  const char* id = "") {
  return {host,
          {{"nodeId", id}, {"database", database}, {"fenced", fenced}, {"firedrill", firedrill}, {"nodes", nodes}}};
}

// The old primary n1 as its own table still has it.
const Value kOwn =
    Value::array({row("n1", "active", "primary"), row("n2", "active", "secondary"), row("n3", "passive", "secondary")});
// The table after n2 took over from n1.
const Value kTookOver =
    Value::array({row("n1", "faulted", "primary"), row("n2", "active", "primary", "Performed Takeover at T2"),
                  row("n3", "faulted", "secondary")});

// n2 took over from n1 while n3 (passive) was not asked to follow.
const Value kTookOverFromN1 =
    Value::array({row("n1", "faulted", "primary"), row("n2", "active", "primary", "Performed Takeover at T2"),
                  row("n3", "passive", "secondary")});

struct ReplacementCase {
  const char* what;
  std::string self;
  Value own;
  std::vector<PeerAnswer> answers;
  std::optional<std::string> replaced_by;  // absent: not replaced
  std::string told_by;
};

TEST(FenceRule, AReplacedPrimaryLearnsWhoTookOverFromAnyTable) {
  const Value t_n3 = Value::array({row("n1", "active", "primary"), row("n2", "active", "secondary")});
  const Value n1_took = Value::array({row("n1", "active", "primary", "Performed Takeover at T1"),
                                      row("n2", "faulted", "secondary"), row("n3", "faulted", "secondary")});
  const Value n2_took =
      Value::array({row("n1", "faulted", "secondary"), row("n2", "active", "primary", "Performed Takeover at T2"),
                    row("n3", "faulted", "secondary")});
  const std::vector<ReplacementCase> cases = {
      {"nobody took over",
       "n1",
       kOwn,
       {answer("host-n2", "standby", kOwn), answer("host-n3", "standby", t_n3)},
       std::nullopt,
       ""},
      {"nobody answered", "n1", kOwn, {{"host-n2", nullptr}, {"host-n3", nullptr}}, std::nullopt, ""},
      {"the new primary says so",
       "n1",
       kOwn,
       {answer("host-n2", "primary", kTookOver), {"host-n3", nullptr}},
       "n2",
       "host-n2"},
      {"a secondary that re-joined it says so (the new primary is away)",
       "n1",
       kOwn,
       {{"host-n2", nullptr}, answer("host-n3", "standby", kTookOver)},
       "n2",
       "host-n3"},
      {"the takeover reached this node's own table", "n1", kTookOver, {}, "n2", "this node"},
      {"a table naming another primary without marking this node faulted is no evidence",
       "n1",
       kOwn,
       {answer("host-n2", "primary", Value::array({row("n1", "active", "secondary"), row("n2", "active", "primary")}))},
       std::nullopt,
       ""},
      {"a fire drill's table does not count",
       "n1",
       kOwn,
       {answer("host-n2", "primary", kTookOver, false, true)},
       std::nullopt,
       ""},
      // Two takeovers at once: each marked the other faulted; the smaller id stays.
      {"both took over: the smaller id stays",
       "n1",
       n1_took,
       {answer("host-n2", "primary", n2_took)},
       std::nullopt,
       ""},
      {"both took over: the larger id steps down",
       "n2",
       n2_took,
       {answer("host-n1", "primary", n1_took)},
       "n1",
       "host-n1"},
      {"both took over and the smaller id already fenced itself: the larger stays",
       "n2",
       n2_took,
       {answer("host-n1", "primary", n1_took, true, false, "n1")},
       std::nullopt,
       ""},
      // n3 promoted but its takeover stopped before it registered n3: its
      // table still records n1, while n2 finished taking over from n1.
      {"a half-done takeover yields to the node that took over from its recorded primary",
       "n3",
       kOwn,
       {answer("host-n2", "primary", kTookOverFromN1, false, false, "n2"), {"host-n1", nullptr}},
       "n2",
       "host-n2"},
      {"a takeover still running is not disturbed by the primary it replaces",
       "n2",
       kOwn,
       {answer("host-n1", "primary", kOwn, false, false, "n1")},
       std::nullopt,
       ""},
      {"a half-done takeover does not yield to a fenced node",
       "n3",
       kOwn,
       {answer("host-n2", "primary", kTookOverFromN1, true, false, "n2")},
       std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    const auto r = find_replacement(c.self, c.own, c.answers);
    ASSERT_EQ(r.has_value(), c.replaced_by.has_value()) << c.what;
    if (!r) continue;
    EXPECT_EQ(r->id, *c.replaced_by) << c.what;
    EXPECT_EQ(r->name, "host-" + *c.replaced_by) << c.what;
    EXPECT_EQ(r->told_by, c.told_by) << c.what;
  }
  // What it tells: the row's comment, with the time of the takeover.
  EXPECT_EQ(find_replacement("n1", kOwn, {answer("host-n2", "primary", kTookOver)})->comment,
            "Performed Takeover at T2");
}

TEST(FenceRule, ATakeoverFindsTheNodeThatAlreadyTookOver) {
  // n3 is a secondary of n1 (its copy of the table records n1 as the primary).
  const Value n3_rows = Value::array(
      {row("n1", "active", "primary"), row("n2", "active", "secondary"), row("n3", "active", "secondary")});
  const Value alone = Value::array({row("n2", "active", "primary")});
  struct Case {
    const char* what;
    std::vector<PeerAnswer> answers;
    bool found;
  };
  const std::vector<Case> cases = {
      {"n2 took over from n1 and takes writes", {answer("host-n2", "primary", kTookOver, false, false, "n2")}, true},
      {"n2 took over but fenced itself", {answer("host-n2", "primary", kTookOver, true, false, "n2")}, false},
      {"n2 runs a fire drill", {answer("host-n2", "primary", kTookOver, false, true, "n2")}, false},
      {"n2 is still a standby", {answer("host-n2", "standby", n3_rows, false, false, "n2")}, false},
      {"n2 left and runs alone", {answer("host-n2", "primary", alone, false, false, "n2")}, false},
      {"the recorded primary answers as a primary", {answer("host-n1", "primary", n3_rows, false, false, "n1")}, false},
      {"nobody answers", {{"host-n1", nullptr}, {"host-n2", nullptr}}, false},
  };
  for (const auto& c : cases) {
    const auto found = other_writable_primary("n3", n3_rows, c.answers);
    EXPECT_EQ(found.has_value(), c.found) << c.what;
    if (found) {
      EXPECT_EQ(*found, "host-n2 (Performed Takeover at T2)") << c.what;
    }
  }
  // Without a recorded primary there is nothing to have taken over from.
  EXPECT_FALSE(
      other_writable_primary("n3", Value::array(), {answer("host-n2", "primary", kTookOver, false, false, "n2")}));
}

}  // namespace
}  // namespace ha::platform::local::testing
