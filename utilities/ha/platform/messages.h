// Operator-facing and log texts of the HA operations.
//
// A text that a call site formats holds exactly one "{}" per value passed;
// every other text holds no field, since it is shown as it stands.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace ha::platform {

// Allow-listing and node administration.
inline constexpr std::string_view mconsts_17 = "Allowed the hosts to reach the database, replication and cluster ports.";
inline constexpr std::string_view mconsts_18 = "Configuring this node as the active primary of the cluster.";
inline constexpr std::string_view mconsts_19 = "This node is now the active primary of the cluster.";
inline constexpr std::string_view mconsts_79 =
    "An active primary is already registered in the cluster (node id {}). A cluster has one active primary.";
inline constexpr std::string_view mconsts_80 =
    "This node is a secondary of a cluster and cannot become the active primary. Leave the cluster first.";

// Join checks and the join.
inline constexpr std::string_view FILE_PERMISSION_ERROR =
    "Some entries of the PostgreSQL data directory are not owned by the PostgreSQL account (user and group). "
    "Fix their ownership and retry; the HA log lists them.";
inline constexpr std::string_view WARNING_JOIN_CLUSTER =
    "Joining a cluster replaces this node's database with a copy of the primary's database. "
    "Data that exists only on this node will be lost.";
inline constexpr std::string_view mconsts_3_a = "Allowing the cluster's existing nodes: {}";
inline constexpr std::string_view mconsts_70 =
    "This node is already a passive secondary of the same primary. Nothing to do.";
inline constexpr std::string_view mconsts_71 =
    "This node is already an active secondary of the same primary. Nothing to do.";
inline constexpr std::string_view mconsts_22 = "Joining the cluster as a passive secondary.";
inline constexpr std::string_view mconsts_23 = "Joined the cluster as a passive secondary.";
inline constexpr std::string_view mconsts_24 = "Joining the cluster as an active secondary.";
inline constexpr std::string_view mconsts_25 = "Joined the cluster as an active secondary.";
inline constexpr std::string_view mconsts_180 = "Could not import the primary's active key. The join was stopped.";
inline constexpr std::string_view mconsts_159 =
    "The primary server named for the join is this node itself. A node cannot join itself.";
inline constexpr std::string_view mconsts_21 =
    "Saved the standalone configuration; this node's configuration now follows the primary.";
inline constexpr std::string_view mconsts_115 =
    "Could not write this node's comment in the node table of the database on {}. Going on.";
inline constexpr std::string_view mconsts_83 = "Could not clear the API cache. The join was stopped.";
inline constexpr std::string_view MCONSTS_SME_NOT_ENABLED_ON_NODE =
    "SME is not enabled on node {} although a router entry exists. Enable SME on this node.";
inline constexpr std::string_view MCONSTS_ROLLING_BACK_JOIN_CLUSTER = "Rolling back the failed cluster join";
inline constexpr std::string_view MCONSTS_ROLLED_BACK_JOIN_CLUSTER = "Rolled back the failed cluster join";

// Broker membership.
inline constexpr std::string_view mconsts_174 = "Could not join the primary's RabbitMQ cluster.";
inline constexpr std::string_view mconsts_175 = "Could not leave the RabbitMQ cluster.";
inline constexpr std::string_view mconsts_176 = "Joined the primary's RabbitMQ cluster.";
inline constexpr std::string_view mconsts_177 = "Left the RabbitMQ cluster.";
inline constexpr std::string_view mconsts_178 = "Could not forget the RabbitMQ node {}.";
inline constexpr std::string_view mconsts_179 = "Forgot the RabbitMQ node {}.";

// Takeover.
inline constexpr std::string_view mconsts_85 =
    "This node is the cluster's primary and its database is working. A takeover is not needed.";
inline constexpr std::string_view MCONSTS_TAKEOVER_YES_NO =
    "Do you want this node to take over as the active primary? [yes/no]:";
inline constexpr std::string_view MCONSTS_TAKEOVER_DATA_LAG_ERROR =
    "The replication lag of this node could not be read. Changes not yet replicated from the primary "
    "would be lost.";
inline constexpr std::string_view MCONSTS_TAKEOVER_DATA_LAG_YES_NO =
    "This node's replication lag ({}) is above the allowed lag. Changes not yet replicated from the "
    "primary would be lost.";
inline constexpr std::string_view mconsts_26 = "Started the {} operation";
inline constexpr std::string_view mconsts_27 = "Waiting {} seconds for the services to settle";
inline constexpr std::string_view mconsts_28 = "Completed the {} operation";
inline constexpr std::string_view mconsts_72 =
    "The other nodes were not asked to join. Join them to this primary later.";
inline constexpr std::string_view mconsts_77 = "Reindexing the search service failed. Run '{}' by hand.";
inline constexpr std::string_view mconsts_130 =
    "The other cluster nodes can now be asked to join this node as their new primary.";
inline constexpr std::string_view mconsts_131 = "Do you want the other nodes to join this node now? [yes/no]:";
inline constexpr std::string_view MCONSTS_SME_NOT_ENABLED_ON_NEW_PRIMARY =
    "SME is not enabled on the new primary although a router entry exists. Enable SME on this node.";

// Fire drill and restore.
inline constexpr std::string_view mconsts_87 = "A fire drill can run only on an active or passive secondary.";
inline constexpr std::string_view mconsts_88 = "A fire drill cannot run on a node whose database is external.";
inline constexpr std::string_view mconsts_73 =
    "The fire drill is complete: this node runs as a standalone primary. Run the restore to bring it "
    "back into the cluster.";
inline constexpr std::string_view mconsts_86 = "No fire-drill backup of this node was found. Nothing to restore.";
inline constexpr std::string_view mconsts_30 = "Removing the fire-drill backup directory";
inline constexpr std::string_view mconsts_31 = "The restore after the fire drill is complete";

// Leave, suspend, resume, forget.
inline constexpr std::string_view mconsts_74 = "This node is not a member of a cluster. Nothing to do.";
inline constexpr std::string_view mconsts_75 = "This node is the only member of the cluster. Nothing to do.";
inline constexpr std::string_view mconsts_76 =
    "This node is the cluster's primary. A primary may leave only while leaving is allowed by its flag "
    "file, and its leave removes every other node from its node table.";
inline constexpr std::string_view mconsts_89 = "The cluster's node list could not be read.";
inline constexpr std::string_view MSG_NODE_WITH_ID_NOT_FOUND = "No node with that id is in the node table.";
inline constexpr std::string_view MSG_SUSPEND_CLUSTER_NOT_ALLOWED =
    "The primary cannot suspend its membership. Suspend a secondary instead.";
inline constexpr std::string_view MSG_PERFORM_RESUME_CLUSTER =
    "The cluster membership is suspended. Run 'vqadm ha resume' to bring this node back.";
inline constexpr std::string_view MSG_RESUME_CLUSTER_NOT_ALLOWED =
    "No suspended membership of this node was found. Nothing to resume.";
inline constexpr std::string_view MSG_REMOVE_SUSPEND_CLUSTER_BACKUP_DIR = "Removing the suspension backup directory";
inline constexpr std::string_view MSG_SUCCESS_RESUME_CLUSTER = "The cluster membership is resumed";
inline constexpr std::string_view MSG_UNFINISHED_JOIN_RECOVERED =
    "An earlier join of this node stopped half-way: its own database and configuration were put back before this "
    "join.";
inline constexpr std::string_view MSG_FORGET_NODE_NOT_APPLICABLE = "Nodes can be forgotten only on the primary.";
inline constexpr std::string_view MSG_FORGET_SELF_NOT_APPLICABLE = "The primary cannot forget itself.";
inline constexpr std::string_view MSG_WARN_NODE_REMOVAL =
    "The node will be removed from the cluster: its replication slot, its database access, its row and its "
    "broker membership go.";

// Every message above, by name: lets tests check them all at once.
const std::vector<std::pair<std::string_view, std::string_view>>& all_messages();

}  // namespace ha::platform
