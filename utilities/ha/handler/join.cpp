// Joining the cluster: the active primary, the join's checks, the secondary
// join, its rollback and the broker membership commands.
#include "utilities/ha/handler/module.h"

namespace ha::handler {

void ZelvoHAHandler::configure_as_active_primary(const std::string&) { not_built("configure_as_active_primary"); }
void ZelvoHAHandler::has_non_postgres_owner() { not_built("has_non_postgres_owner"); }
void ZelvoHAHandler::configure_as_secondary_node(const Value&, const std::string&, const std::string&,
                                                 const SecondaryNodeOptions&) {
  not_built("configure_as_secondary_node");
}
void ZelvoHAHandler::check_postgres_service(const Value&, const std::string&, bool) {
  not_built("check_postgres_service");
}
Value ZelvoHAHandler::modify_pg_response(const Value&) { not_built("modify_pg_response"); }
void ZelvoHAHandler::compare_pg_variables(const Value&, const Value&) { not_built("compare_pg_variables"); }
void ZelvoHAHandler::configure_as_passive_secondary(const Value&, const std::string&, const std::string&,
                                                    const JoinOptions&) {
  not_built("configure_as_passive_secondary");
}
void ZelvoHAHandler::configure_as_active_secondary(const Value&, const std::string&, const std::string&,
                                                   const JoinOptions&) {
  not_built("configure_as_active_secondary");
}

void rollback_join_cluster(const Value&) { not_built("rollback_join_cluster"); }
void join_mq_cluster(const Value&, const std::string&, bool) { not_built("join_mq_cluster"); }
void join_mq_cluster(const Value&, const std::string&, bool, const Value&) { not_built("join_mq_cluster"); }
void leave_mq_cluster(bool, bool) { not_built("leave_mq_cluster"); }
void forget_mq_cluster_node(const std::string&, bool) { not_built("forget_mq_cluster_node"); }
void rejoin_mq_cluster(const std::string&, const std::string&) { not_built("rejoin_mq_cluster"); }

}  // namespace ha::handler
