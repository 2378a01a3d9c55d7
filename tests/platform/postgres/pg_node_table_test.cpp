// The node table on a real PostgreSQL: reads, role tests, writes, the node-list
// file and its fallbacks, the listing for people.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "tests/platform/postgres/pg_node.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"

namespace ha::testing {
namespace {

using namespace ha::platform;
using ha::platform::local::NODE_TABLE;

// Runs the table objects of three nodes against one PostgreSQL database and checks what they read,
// write and print. The nodes share the table and the node-list file, so a row written through one
// is seen by the others. Each has its own engine and console, so a test can cut one node off from
// the database and leave the rest connected. Tests that need rows call register_three first, then
// act through a node's table object; row() checks the stored result directly. The database
// outlives a single test, so SetUp clears what an earlier one left.
class PgNodeTableTest : public ::testing::Test {
 protected:
  // The node members are built before this runs, so the table must come from a later call on them,
  // not from their construction. The file goes too: one left by an earlier test could answer a
  // fallback with old nodes.
  void SetUp() override {
    admin(a).exec(std::string("DROP TABLE IF EXISTS ") + NODE_TABLE);
    unlink(a.settings().list_nodes_file.c_str());
  }

  // Three nodes of one cluster on database a: a primary, an active and a passive secondary.
  void register_three() {
    // Each node writes its own row. The id comes from the PgNode and the first argument is the
    // name, so node-1 is stored with the name node1.
    n1.table->add_or_update_node("node1", {.role = VQConstants::VQ_NODE_ROLE_PRIMARY,
                                           .status = VQConstants::VQ_NODE_ACTIVE,
                                           .comment = "primary server"});
    n2.table->add_or_update_node("node2", {.role = VQConstants::VQ_NODE_ROLE_SECONDARY,
                                           .status = VQConstants::VQ_NODE_ACTIVE,
                                           .comment = "joined",
                                           .nodeMetadata = Value{{"slot_name", "ha_node_2_x"}}});
    n3.table->add_or_update_node(
        "node3",
        {.role = VQConstants::VQ_NODE_ROLE_SECONDARY, .status = VQConstants::VQ_NODE_PASSIVE, .comment = nullptr});
  }

  // Goes past the class under test, so a mistake in its reads cannot hide one in its writes. Gives
  // null when no row has the id, which the removal checks rely on.
  Value row(const std::string& id) {
    Value rows = admin(a).query(std::string("SELECT node_name, status, role, comment, node_metadata FROM ") +
                                    NODE_TABLE + " WHERE node_id = $1",
                                {id});
    return rows.empty() ? Value(nullptr) : rows[0];
  }

  // Declared before the nodes because members are initialised in declaration order and the nodes
  // are built from it.
  PgCluster& a = shared_cluster("a");
  PgNode n1{a, "node-1"}, n2{a, "node-2"}, n3{a, "node-3"};
};

TEST_F(PgNodeTableTest, CreatesTheTableAndReadsRecords) {
  // to_regclass gives NULL for a missing table, where selecting from it would raise an error.
  EXPECT_TRUE(admin(a).query("SELECT to_regclass('ha_cluster_nodes') AS t")[0]["t"].is_null());
  register_three();

  Value all = n1.table->get_cluster_nodes();
  ASSERT_EQ(all.size(), 3u);
  // Compares the whole object, so an unasked-for key such as nodeMetadata would fail here.
  EXPECT_EQ(all[0], (Value{{"nodeId", "node-1"},
                           {"nodeName", "node1"},
                           {"status", "active"},
                           {"role", "primary"},
                           {"comment", "primary server"}}));
  // The flags mean active only and primary only: (true, true) leaves node-1, while (true, false)
  // leaves node-1 and node-2 because node-3 is passive.
  Value primaries = n2.table->get_cluster_nodes(true, true);
  ASSERT_EQ(primaries.size(), 1u);
  EXPECT_EQ(primaries[0]["nodeId"], "node-1");
  EXPECT_EQ(n1.table->get_cluster_nodes(true, false).size(), 2u);

  Value with_meta = n1.table->get_cluster_node("node-2", true);
  ASSERT_EQ(with_meta.size(), 1u);
  EXPECT_EQ(with_meta[0]["nodeMetadata"], (Value{{"slot_name", "ha_node_2_x"}}));
  EXPECT_FALSE(n1.table->get_cluster_node("node-2")[0].contains("nodeMetadata"));
  EXPECT_TRUE(n1.table->get_cluster_node("node-9", true).empty());

  EXPECT_EQ(n1.table->get_other_cluster_nodes().size(), 2u);
  EXPECT_EQ(n1.table->get_other_cluster_node_hostnames(), (std::vector<std::string>{"node2", "node3"}));
  EXPECT_EQ(n2.table->get_node_from_db_or_list_node_file()["nodeName"], "node2");
}

TEST_F(PgNodeTableTest, RoleTests) {
  register_three();
  PgNode standalone{a, "node-9"};
  // At most one answer is true per node. node-3 has the secondary role but is passive, so
  // is_secondary is false for it; node-9 has no row and gets false three times.
  struct Case {
    PgNode* node;
    bool primary, secondary, passive;
  } cases[] = {{&n1, true, false, false},
               {&n2, false, true, false},
               {&n3, false, false, true},
               {&standalone, false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(text_form(c.node->consts.SELF_NODE_ID));
    EXPECT_EQ(c.node->table->is_primary(), c.primary);
    EXPECT_EQ(c.node->table->is_secondary(), c.secondary);
    EXPECT_EQ(c.node->table->is_passive(), c.passive);
  }
  // A faulted primary is no longer the primary.
  n2.table->mark_other_nodes_as_faulted();
  EXPECT_FALSE(n1.table->is_primary());
}

TEST_F(PgNodeTableTest, WritesOnlyTheGivenColumns) {
  register_three();
  Value before = row("node-2");
  // Fields left out of the initializer keep their columns, which the comparison with the earlier
  // row proves.
  n2.table->update_node("node-2", {.comment = "Takeover in progress"});
  Value after = row("node-2");
  EXPECT_EQ(after["comment"], "Takeover in progress");
  EXPECT_EQ(after["status"], before["status"]);
  EXPECT_EQ(after["role"], before["role"]);
  EXPECT_EQ(after["node_metadata"], before["node_metadata"]);

  n2.table->update_node("node-2", {.status = VQConstants::VQ_NODE_ACTIVE, .role = VQConstants::VQ_NODE_ROLE_PRIMARY});
  EXPECT_EQ(row("node-2")["role"], "primary");
  EXPECT_EQ(row("node-2")["comment"], "Takeover in progress");
  // An explicit nullptr is a value to write and clears the column; leaving the comment out, as the
  // update above does, keeps the text.
  n2.table->update_node("node-2", {.comment = nullptr});
  EXPECT_TRUE(row("node-2")["comment"].is_null());
  n2.table->update_node("node-2", {});                 // nothing to write
  n2.table->update_node("node-77", {.comment = "x"});  // no such row: nothing happens

  // Replacing a row drops metadata that is not passed again.
  n2.table->add_or_update_node("node2-renamed", {.role = "secondary", .status = "active", .comment = "again"});
  // The id picks the row, so node-2 is renamed in place. Its metadata becomes an empty object, not
  // null.
  EXPECT_EQ(row("node-2")["node_name"], "node2-renamed");
  EXPECT_EQ(row("node-2")["node_metadata"], Value::object());
}

TEST_F(PgNodeTableTest, FaultedStatusAndRemovals) {
  register_three();
  n1.table->mark_other_nodes_as_faulted();
  EXPECT_EQ(row("node-1")["status"], "active");
  EXPECT_EQ(row("node-2")["status"], VQConstants::VQ_NODE_FAULTED);
  EXPECT_EQ(row("node-3")["status"], VQConstants::VQ_NODE_FAULTED);

  n1.table->remove_cluster_node("node-3");
  EXPECT_TRUE(row("node-3").is_null());
  EXPECT_FALSE(row("node-2").is_null());
  // node-3 is already gone, so this removes node-1 and leaves the caller's own row.
  n2.table->remove_other_node_entries_from_db();
  EXPECT_TRUE(row("node-1").is_null());
  EXPECT_EQ(n2.table->get_cluster_nodes().size(), 1u);
}

TEST_F(PgNodeTableTest, NodeListFileServesTheFallbacks) {
  register_three();
  n1.table->update_node("node-1", {.comment = "latest"});
  // Every write keeps the file current.
  Value file = Value::parse(*local::read_file_if_exists(a.settings().list_nodes_file));
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[0]["comment"], "latest");

  // The database stops answering: the engine points at a port nothing listens on.
  Value dead = a.pg_config();
  dead[PG_PORT] = free_port();
  // Only n2 loses the database here; n3 is cut off separately below.
  n2.engine->refresh_engine(dead);
  // A failed read gives null, which a caller can tell from an empty list; get_other_cluster_nodes
  // raises instead.
  EXPECT_TRUE(n2.table->get_cluster_nodes().is_null());
  EXPECT_TRUE(n2.console.logged("warning", "Could not read the cluster nodes"));
  EXPECT_THROW(n2.table->get_other_cluster_nodes(), DBAPIError);
  EXPECT_EQ(n2.table->get_node_from_db_or_list_node_file()["nodeName"], "node2");
  // The role tests answer from the file too: a failover's re-join asks a
  // secondary whose primary's database is down what it is.
  EXPECT_FALSE(n2.table->is_primary());
  EXPECT_TRUE(n2.table->is_secondary());
  EXPECT_FALSE(n2.table->is_passive());
  EXPECT_TRUE(n2.console.logged("warning", "Could not read this node's role from the node table"));
  n3.engine->refresh_engine(dead);
  EXPECT_TRUE(n3.table->is_passive());
  // Leaves out the asking node, so three entries in the file give two.
  Value others = n2.table->get_other_nodes_from_list_nodes_json();
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[0]["nodeId"], "node-1");
  EXPECT_EQ(others[1]["nodeId"], "node-3");

  // A node in neither place is a false value; a missing file an empty list.
  PgNode stranger{a, "node-9"};
  stranger.engine->refresh_engine(dead);
  EXPECT_FALSE(truthy(stranger.table->get_node_from_db_or_list_node_file()));
  EXPECT_FALSE(stranger.table->is_primary() || stranger.table->is_secondary() || stranger.table->is_passive());
  unlink(a.settings().list_nodes_file.c_str());
  EXPECT_EQ(n2.table->get_other_nodes_from_list_nodes_json(), Value::array());

  // A damaged file is an error, not an empty cluster.
  local::write_file_atomic(a.settings().list_nodes_file, "{not json", 0640);
  EXPECT_THROW(n2.table->get_other_nodes_from_list_nodes_json(), PlatformError);
}

TEST_F(PgNodeTableTest, NodeListingForPeopleJsonAndCount) {
  register_three();
  // The four flags are active only, primary only, count and JSON. Each call adds one entry to the
  // console's output, hence the rising indexes below.
  n1.table->get_node_list(false, false, false, false);
  ASSERT_EQ(n1.console.out.size(), 1u);
  const std::string& table = n1.console.out[0];
  // Columns are as wide as their longest cell plus two spaces: "secondary" has 9 letters, so
  // "Role" is padded to 11.
  EXPECT_EQ(table.substr(0, table.find('\n')), "Node Id  Node Name  Status   Role       Comment");
  EXPECT_NE(table.find("node-2   node2      active   secondary  joined"), std::string::npos) << table;
  EXPECT_LT(table.find("node-1"), table.find("node-3"));

  n1.table->get_node_list(true, false, false, true);
  Value json = Value::parse(n1.console.out[1]);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[1]["nodeName"], "node2");

  n1.table->get_node_list(false, false, true, false);
  EXPECT_EQ(n1.console.out[2], "Number of cluster nodes: 3");
  // All flags together: one node is both active and primary, so the JSON count is 1.
  n1.table->get_node_list(true, true, true, true);
  EXPECT_EQ(Value::parse(n1.console.out[3]), (Value{{"count", 1}}));

  admin(a).exec(std::string("DELETE FROM ") + NODE_TABLE);
  n1.table->get_node_list(false, false, false, false);
  EXPECT_EQ(n1.console.out[4], "No cluster nodes found.");
}

// The literal is split before "31m" because a hex escape takes every hex digit after it and would
// swallow the 31.
TEST_F(PgNodeTableTest, NodeNamesFromOtherNodesReachTheTableEscapedAndTheJsonExact) {
  register_three();
  // What another node's database may hold: a screen clear, a forged table
  // line, a C1 control sequence and a backslash.
  const std::string hostile =
      "n3\x1b[2J\nnode-9   evil       active   primary\r\xc2\x9b"
      "31m\\x1b";
  n3.table->update_node_name(hostile);
  n1.table->get_node_list(false, false, false, false);
  const std::string& table = n1.console.out.at(0);
  for (char c : table) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The line break between rows is the one control character allowed; other bytes must be
    // printable ASCII.
    EXPECT_TRUE(c == '\n' || (u >= 0x20 && u != 0x7f && u < 0x80)) << "raw byte " << int(u) << " in " << table;
  }
  EXPECT_NE(table.find("n3\\x1b[2J\\nnode-9   evil       active   primary\\r\\u009b31m\\\\x1b"), std::string::npos)
      << table;
  // Five lines joined by four breaks, with none at the end; a raw break in the name would make
  // five.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 4);  // titles, rules and three rows

  n1.table->get_node_list(false, false, false, true);
  Value json = Value::parse(n1.console.out.at(1));
  EXPECT_EQ(json[2]["nodeName"], hostile);
}

TEST_F(PgNodeTableTest, UpdateNodeName) {
  register_three();
  n3.table->update_node_name("node3.example");
  EXPECT_EQ(row("node-3")["node_name"], "node3.example");
  PgNode stranger{a, "node-9"};
  // Renaming a node without a row raises, unlike update_node, which ignores an unknown id.
  EXPECT_THROW(stranger.table->update_node_name("x"), PlatformError);
  Value dead = a.pg_config();
  dead[PG_PORT] = free_port();
  n3.engine->refresh_engine(dead);
  // Writes have no fallback to the file, so a dead database is an error.
  EXPECT_THROW(n3.table->update_node_name("y"), DBAPIError);
}

TEST_F(PgNodeTableTest, ClusterFunctionsOutsideTheTableRaiseUnlessGiven) {
  EXPECT_THROW(n1.table->add_cluster_command("perform-allow-list", "vqadm ha allowlist --nodes a"), PlatformError);
  EXPECT_THROW(n1.table->run_joincluster_api_on_other_cluster_nodes(Value::array(), false, nullptr), PlatformError);
  std::string queued;
  // Supplies one function and leaves the other unset; the call must pass both arguments through
  // unchanged.
  local::PgNodeTable with({n1.ctx, *n1.engine, {.add_cluster_command = [&](const std::string& t, const std::string& c) {
                             queued = t + "|" + c;
                           }}});
  with.add_cluster_command("perform-allow-list", "cmd");
  EXPECT_EQ(queued, "perform-allow-list|cmd");
}

}  // namespace
}  // namespace ha::testing
