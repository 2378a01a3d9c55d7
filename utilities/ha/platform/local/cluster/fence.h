// A primary that another node replaced, and how it learns so.
//
// A node that believes it is the primary (its database answers, is not in
// recovery, and its node table lists other nodes) asks every other node over
// SSH what that node's database and node table say (`vqadm ha node-state`,
// read_node_state below). It was replaced when such a table (or its own)
// names another node R the active primary and marks this node faulted: R took
// over from it. Two nodes that both took over mark each other faulted; of
// those two the node with the smaller node id stays the primary, the other is
// replaced. Every node applies the same rule to the same tables, so two
// primaries agree on which of them steps down.
//
// A replaced node fences its writes (pg_fence.h) but keeps its database
// answering, marks its own row faulted with a comment that says who replaced
// it, when, and the command that re-joins it, and logs and shows that.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/platform/local/host/settings.h"
#include "utilities/ha/platform/value.h"

namespace ha::platform::local {

class LocalPlatform;

// What this node's own database says, for the other nodes:
//   {"nodeId", "database": "primary"|"standby"|"down", "fenced", "firedrill",
//    "nodes": the rows of the node table it holds, or null}.
Value read_node_state(LocalPlatform& lp);

// What one other node answered; `state` is absent when it did not answer.
struct PeerAnswer {
  std::string host;
  Value state;
};

// Asks every node named in `rows` but this one, side by side (each costs at
// most one SSH connect timeout).
std::vector<PeerAnswer> ask_other_nodes(LocalPlatform& lp, const Value& rows);

struct Replacement {
  std::string id;       // the node that took over
  std::string name;     // its name: the host to re-join
  std::string comment;  // its row's comment ("Performed Takeover at ...")
  std::string told_by;  // whose node table said so
};

// The rule above, on this node's own rows and the answers of the others.
std::optional<Replacement> find_replacement(const std::string& self_id, const Value& own_rows,
                                            const std::vector<PeerAnswer>& answers);

// Another node's writable primary that is neither this node nor the primary
// recorded in `rows` (a fire drill's standalone primary does not count): the
// node that already took over. Absent when none answered so.
std::optional<std::string> other_writable_primary(const std::string& self_id, const Value& rows,
                                                  const std::vector<PeerAnswer>& answers);

struct FenceCheck {
  enum State { NotApplicable, Clear, Fenced, Unknown };
  State state = NotApplicable;
  std::string detail;
};

// An HA operation of this node (a vqadm process) holds the operation lock
// (CLUSTER_STATE_DIR/operation.lock) shared for as long as it runs; the check
// below is skipped while one does, so that a node is never judged in the middle
// of its own takeover, join or leave (say, promoted but not yet registered as
// the primary). Best effort: a lock that cannot be had is no reason to fail.
void hold_operation_lock(const Settings& settings);

// Learns whether this node was replaced, and fences it when it was. A fenced
// node is not asked again: its own row says by whom, until a join, takeover or
// leave lifts the fence.
FenceCheck check_for_replacement(LocalPlatform& lp);

}  // namespace ha::platform::local
