// The broker cluster membership of this node: what `vqadm mq join-cluster`,
// `leave-cluster` and `forget-node` do.
//
// Each gives the command's exit status: 0 when the broker is as asked (also
// when there was nothing to do), 1 when the operator declined. Any failure
// raises PlatformError with the reason. Each starts the local broker first
// when it is not running, since a stopped broker can neither join, nor leave,
// nor tell its cluster to forget a member.
#pragma once

#include <iosfwd>
#include <string>

#include "utilities/ha/platform/common.h"

namespace ha::platform::local {

class LocalPlatform;

// Joins the broker cluster that the configuration in `config_file` names:
// the primary's node NODENAME of its broker section (or "rabbit@" and the
// short name of MQ_HOST_PRIMARY, else of MQ_HOST, when it names none), with
// its ERLANG_COOKIE. A different cookie is written first, with the broker
// stopped around it (Erlang reads it at start). Then stop_app, reset,
// join_cluster and start_app; the join counts only when cluster_status shows
// both nodes running. A failure after the reset still starts the application
// again, so the broker keeps serving, on its own.
int join_broker_cluster(LocalPlatform& local, const std::string& config_file, std::ostream& out);

// Takes this node's broker out of its cluster (stop_app, reset, start_app);
// its queues and messages go with it. A broker in no cluster is left alone.
// When no other member is online the node is reset on its own, and the
// others must forget it when they are back. Asks first when `interactive`.
int leave_broker_cluster(LocalPlatform& local, bool interactive, Console& console, std::ostream& out,
                         std::ostream& err);

// Removes `node`, a broker node name, from this node's broker cluster. Its
// broker application must be stopped. A node that is not a member is left
// alone; this node's own broker is refused. Asks first when `interactive`.
int forget_broker_node(LocalPlatform& local, const std::string& node, bool interactive, Console& console,
                       std::ostream& out, std::ostream& err);

}  // namespace ha::platform::local
