// The cluster's node table and the cluster functions built on it.
//
// Node-table operations called without a PGConfig work on the database that
// the process's engine points at (see engine.h). Records (ClusterNodeRecord)
// are mappings with at least "nodeId", "nodeName" and "status"; node lists are
// lists of records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/platform/value.h"

namespace ha::platform {

// The columns that `update_node` writes: only those given.
struct NodeColumns {
  std::optional<Value> status;
  std::optional<Value> role;
  std::optional<Value> comment;
};

// The row that `add_or_update_node` creates or replaces.
struct NodeRow {
  Value role;
  Value status;
  Value comment;
  std::optional<Value> nodeMetadata;  // not passed when empty optional
};

class NodeTable {
 public:
  virtual ~NodeTable() = default;

  // With (true, true) the active primaries. Absent (null) when the table cannot be read.
  virtual Value get_cluster_nodes(bool is_active = false, bool is_primary = false) = 0;
  // The records with that id (with their metadata when asked); empty when none.
  virtual Value get_cluster_node(const Value& node_id, bool fetchMetadata = false) = 0;
  // This node's record from the table or else from the node-list file; a false value when neither has it.
  virtual Value get_node_from_db_or_list_node_file() = 0;
  // Records of all other nodes; may raise (the caller then reads the node-list file).
  virtual Value get_other_cluster_nodes() = 0;
  virtual Value get_other_nodes_from_list_nodes_json() = 0;
  virtual std::vector<std::string> get_other_cluster_node_hostnames() = 0;
  // Produces the node listing for the operator; its result is not used.
  virtual Value get_node_list(bool is_active, bool is_primary, bool is_get_count, bool list_nodes_in_json_output) = 0;

  virtual bool is_primary() = 0;
  virtual bool is_secondary() = 0;
  virtual bool is_passive() = 0;

  virtual void add_or_update_node(const std::string& node_name, const NodeRow& row) = 0;
  // Writes only the given columns of that node's row; DBAPIError for a database error.
  virtual void update_node(const Value& node_id, const NodeColumns& columns) = 0;
  // The same writes on the database that `pg_config` names.
  virtual void update_node_in_remote_db(const Value& comment, const Value& pg_config, const Value& status,
                                        const Value& role) = 0;
  virtual void update_comment_in_remote_db(const Value& comment, const Value& pg_config) = 0;
  // Every other node's status becomes VQ_NODE_FAULTED; with a PGConfig on that database.
  virtual void mark_other_nodes_as_faulted() = 0;
  virtual void mark_other_nodes_as_faulted(const Value& pg_config) = 0;
  virtual void remove_cluster_node(const Value& nodeId) = 0;
  virtual void remove_other_node_entries_from_db() = 0;

  // Queues a command of that type for the other nodes.
  virtual void add_cluster_command(const std::string& command_type, const std::string& command_line) = 0;
  // Asks each other node to join this node as its primary.
  virtual void run_joincluster_api_on_other_cluster_nodes(const Value& other_nodes, bool interactive,
                                                          const Value& takeover_payload) = 0;
  // Stores this node's name; may raise.
  virtual void update_node_name(const std::string& node_name) = 0;
  // Another node that already took over: a writable primary among the other
  // nodes other than the primary this node's table records (a fire drill's
  // primary does not count). Absent when none; otherwise the text that names it.
  virtual Value get_other_node_that_took_over() = 0;
};

}  // namespace ha::platform
