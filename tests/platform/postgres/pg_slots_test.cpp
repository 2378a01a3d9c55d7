// Replication slots on a real PostgreSQL, and the primary slot name in configuration files.
#include <gtest/gtest.h>

#include "tests/platform/postgres/pg_node.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"

namespace ha::testing {
namespace {

using namespace ha::platform;
using local::slot_name_for_node_id;

// Slots live in the server and outlast the test that made them. The assertions compare the whole
// slot list, where a leftover would show up as an extra entry, so SetUp clears the shared cluster
// first.
class PgSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PostgreSQL refuses to drop a slot that is in use, hence the filter.
    admin(a).exec("SELECT pg_drop_replication_slot(slot_name) FROM pg_replication_slots WHERE NOT active");
  }
  // slot name -> whether WAL is reserved for it
  std::map<std::string, bool> slots() {
    std::map<std::string, bool> out;
    for (const Value& r :
         admin(a).query("SELECT slot_name, restart_lsn IS NOT NULL AS reserved FROM pg_replication_slots")) {
      // restart_lsn stays NULL until a slot holds back WAL, so false means a slot that exists but
      // protects nothing yet.
      out[r["slot_name"]] = r["reserved"];
    }
    return out;
  }
  // Must stay above node, which is built from it: members are initialised in declaration order.
  PgCluster& a = shared_cluster("a");
  PgNode node{a, "node-1"};
};

TEST_F(PgSlotsTest, SlotNameOfARecord) {
  // A slot_name in the metadata wins; a missing or empty one falls back to the name derived from
  // nodeId, where the number 7 counts as the text "7". Without an id the result is null, even if
  // there is a nodeName.
  struct Case {
    Value record, want;
  } cases[] = {
      {{{"nodeId", "node-2"}, {"nodeMetadata", {{"slot_name", "kept_from_join"}}}}, "kept_from_join"},
      {{{"nodeId", "node-2"}, {"nodeMetadata", Value::object()}}, slot_name_for_node_id("node-2")},
      {{{"nodeId", "node-2"}, {"nodeMetadata", {{"slot_name", ""}}}}, slot_name_for_node_id("node-2")},
      {{{"nodeId", "node-2"}, {"nodeName", "n2"}}, slot_name_for_node_id("node-2")},
      {{{"nodeId", 7}}, slot_name_for_node_id("7")},
      {{{"nodeName", "no id"}}, nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(node.slots->get_slot_name(c.record), c.want) << c.record.dump();
}

TEST_F(PgSlotsTest, CreateDeleteAndCleanUp) {
  node.slots->create_temp_slot("temp_firedrill_slot");
  node.slots->create_temp_slot("temp_firedrill_slot");  // already there: kept
  EXPECT_EQ(slots(), (std::map<std::string, bool>{{"temp_firedrill_slot", true}}));

  Value others = {{{"nodeId", "node-2"}, {"nodeName", "node2"}},
                  {{"nodeId", "node-3"}, {"nodeMetadata", {{"slot_name", "from_metadata"}}}},
                  {{"nodeId", "node-1"}},            // this node itself gets no slot
                  {{"nodeName", "without an id"}}};  // nothing to name a slot after
  node.slots->create_other_nodes_slot(others);
  // The repeat meets slots that already exist and must neither throw nor add any: four records
  // still yield two slots.
  node.slots->create_other_nodes_slot(others);
  EXPECT_EQ(slots(),
            (std::map<std::string, bool>{
                {"temp_firedrill_slot", true}, {slot_name_for_node_id("node-2"), true}, {"from_metadata", true}}));
  // An object in place of the list of records is refused, not treated as an empty list.
  EXPECT_THROW(node.slots->create_other_nodes_slot(Value::object()), TypeError);

  node.slots->delete_slot(a.pg_config(), "from_metadata");
  node.slots->delete_slot(a.pg_config(), "from_metadata");  // gone already: only logged
  node.slots->delete_slot(a.pg_config(), nullptr);
  node.slots->delete_slot(a.pg_config(), "");
  EXPECT_TRUE(node.console.logged("info", "does not exist"));
  EXPECT_EQ(slots().count("from_metadata"), 0u);

  // The temporary slot and the one for node-2 are still there. Nothing streams from them, so both
  // count as inactive and the list ends up empty.
  node.slots->cleanup_inactive_slots();
  EXPECT_TRUE(slots().empty());
}

TEST_F(PgSlotsTest, DeleteSlotNeedsItsDatabase) {
  Value dead = a.pg_config();
  // A missing slot is only logged, but a server that cannot be reached is raised to the caller.
  dead[PG_PORT] = free_port();
  EXPECT_THROW(node.slots->delete_slot(dead, "x"), DBAPIError);
}

TEST_F(PgSlotsTest, PrimarySlotNameFromConfFiles) {
  std::string dir = a.dir() + "/conf_case";
  mkdir(dir.c_str(), 0700);
  auto write = [&](const std::string& file, const std::string& text) {
    local::write_file_atomic(dir + "/" + file, text, 0600);
  };
  auto remove = [&](const std::string& file) { unlink((dir + "/" + file).c_str()); };
  // Only this path is handed over; postgresql.auto.conf is looked up beside it.
  std::string conf = dir + "/postgresql.conf";

  EXPECT_TRUE(node.slots->get_primary_slot_name_from_conf_file(conf).is_null());  // no file
  write("postgresql.conf", "port = 5432\n#primary_slot_name = 'commented'\n");
  EXPECT_TRUE(node.slots->get_primary_slot_name_from_conf_file(conf).is_null());
  write("postgresql.conf", "primary_slot_name = 'in_conf'\n");
  EXPECT_EQ(node.slots->get_primary_slot_name_from_conf_file(conf), "in_conf");
  // PostgreSQL reads the auto file last, so its value overrides the one in postgresql.conf.
  write("postgresql.auto.conf", "primary_slot_name = 'in_auto'\n");
  EXPECT_EQ(node.slots->get_primary_slot_name_from_conf_file(conf), "in_auto");
  // An empty value overrides too: the result is null and does not fall back to 'in_conf'.
  write("postgresql.auto.conf", "primary_slot_name = ''\n");
  EXPECT_TRUE(node.slots->get_primary_slot_name_from_conf_file(conf).is_null());
  remove("postgresql.conf");
  write("postgresql.auto.conf", "primary_slot_name = 'only_auto'\n");
  EXPECT_EQ(node.slots->get_primary_slot_name_from_conf_file(conf), "only_auto");

  // Without a path: this node's own data directory (a primary names no slot).
  EXPECT_TRUE(node.slots->get_primary_slot_name_from_conf_file().is_null());
}

}  // namespace
}  // namespace ha::testing
