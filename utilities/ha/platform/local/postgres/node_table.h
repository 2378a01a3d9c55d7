// The cluster's node table in the appliance database, through the process's
// engine (or, for the remote writers, through a given PGConfig).
//
// Every read of the whole table and every write through the engine also
// rewrites the node-list file (ListNodesFile), so that the fallbacks have the
// latest list when the database cannot be read. The role tests (is_primary,
// is_secondary, is_passive) fall back to it too: a secondary whose primary's
// database is down (a failover) must still know its role, or it could never
// be asked to re-join the new primary.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "utilities/ha/platform/local/postgres/pg_engine.h"
#include "utilities/ha/platform/local/postgres/pg_settings.h"
#include "utilities/ha/platform/node.h"

namespace ha::platform::local {

inline constexpr const char* NODE_TABLE = "ha_cluster_nodes";

// Creates the node table when the database has none.
void ensure_node_table(PgConnection& conn);

class PgNodeTable : public NodeTable {
 public:
  // The cluster functions that are not node-table work (the command queue,
  // the join requests to other nodes) come from elsewhere; without them those
  // calls raise instead of pretending to succeed.
  struct ClusterFunctions {
    std::function<void(const std::string&, const std::string&)> add_cluster_command;
    std::function<void(const Value&, bool, const Value&)> run_joincluster_api_on_other_cluster_nodes;
    // The other nodes' answers about their databases (cluster/fence.h), on the rows given.
    std::function<Value(const Value&)> other_node_that_took_over;
  };

  PgNodeTable(PgContext& context, VQEngine& engine, ClusterFunctions cluster = {})
      : ctx_(context), engine_(engine), cluster_(std::move(cluster)) {}

  Value get_cluster_nodes(bool is_active = false, bool is_primary = false) override;
  Value get_cluster_node(const Value& node_id, bool fetchMetadata = false) override;
  Value get_node_from_db_or_list_node_file() override;
  Value get_other_cluster_nodes() override;
  Value get_other_nodes_from_list_nodes_json() override;
  std::vector<std::string> get_other_cluster_node_hostnames() override;
  Value get_node_list(bool is_active, bool is_primary, bool is_get_count, bool list_nodes_in_json_output) override;

  bool is_primary() override;
  bool is_secondary() override;
  bool is_passive() override;

  void add_or_update_node(const std::string& node_name, const NodeRow& row) override;
  void update_node(const Value& node_id, const NodeColumns& columns) override;
  void update_node_in_remote_db(const Value& comment, const Value& pg_config, const Value& status,
                                const Value& role) override;
  void update_comment_in_remote_db(const Value& comment, const Value& pg_config) override;
  void mark_other_nodes_as_faulted() override;
  void mark_other_nodes_as_faulted(const Value& pg_config) override;
  void remove_cluster_node(const Value& nodeId) override;
  void remove_other_node_entries_from_db() override;

  void add_cluster_command(const std::string& command_type, const std::string& command_line) override;
  void run_joincluster_api_on_other_cluster_nodes(const Value& other_nodes, bool interactive,
                                                  const Value& takeover_payload) override;
  void update_node_name(const std::string& node_name) override;
  // Asks the nodes of this node's own copy of the table (or of the node-list
  // file when the local database does not answer).
  Value get_other_node_that_took_over() override;

  // The records in the node-list file (an empty list when there is no file).
  Value read_list_nodes_file();
  // Rewrites the node-list file from the node table the configuration names,
  // or, when that does not answer, from this node's own replica of it (the HA
  // service does this, so that every node's file lists every node before a
  // failover needs it). Raises when neither can be read.
  void keep_list_nodes_file_fresh();

 private:
  // A connection through the process's engine, with the node table in place.
  PgConnection open();
  // A connection to another node's database, tried once with the short timeout;
  // nothing (and a warning) when that database does not answer.
  std::optional<PgConnection> open_remote(const Value& pg_config, const char* what);
  Value own_record(PgConnection& conn);
  // This node's record for the role tests: from the node table, or from the
  // node-list file when the table cannot be read (absent when neither has it).
  Value own_record_for_role();
  // Rewrites the node-list file from `conn`'s table; a failure only logs.
  void refresh_list_nodes_file(PgConnection& conn);

  PgContext& ctx_;
  VQEngine& engine_;
  ClusterFunctions cluster_;
};

}  // namespace ha::platform::local
