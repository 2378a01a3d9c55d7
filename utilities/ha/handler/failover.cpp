// Failover and fire drills: the takeover, the fire drill and the restore.
#include "utilities/ha/handler/module.h"

namespace ha::handler {

void ZelvoHAHandler::takeover_as_active_primary(const TakeoverOptions&) { not_built("takeover_as_active_primary"); }
void ZelvoHAHandler::restore_after_firedrill() { not_built("restore_after_firedrill"); }
void ZelvoHAHandler::firedrill() { not_built("firedrill"); }

}  // namespace ha::handler
