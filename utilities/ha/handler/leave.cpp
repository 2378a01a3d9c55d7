// Leaving, suspension and node removal.
#include "utilities/ha/handler/module.h"

namespace ha::handler {

void ZelvoHAHandler::leavecluster(const LeaveOptions&) { not_built("leavecluster"); }
void ZelvoHAHandler::suspend_cluster(bool) { not_built("suspend_cluster"); }
void ZelvoHAHandler::resume_cluster(bool) { not_built("resume_cluster"); }
bool ZelvoHAHandler::forgetnode(const Value&, bool) { not_built("forgetnode"); }

}  // namespace ha::handler
