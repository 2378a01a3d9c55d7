// The cluster health monitor.
//
// One check looks at, in this order:
//   fence        (on a node's own platform) whether another node took over
//                from this primary; a replaced primary fences its writes;
//   database     this node's database answers (the local one on "localhost",
//                or the external one the configuration names);
//   role         the node table's record of this node against what its local
//                database is (a primary is not in recovery, a secondary is);
//   replication  on a secondary: its database streams from the primary and
//                its lag is within the allowed lag (settings "CLUSTER",
//                "allowed_data_lag", else ALLOWED_DATA_LAG); on the primary:
//                every other node that is not faulted streams from it;
//   broker       the local broker application runs (not on a passive node,
//                which keeps its appliance services stopped);
//   primary      on a secondary: the primary's database answers.
// Each check is ok, failed (with why), unavailable (an area this node does not
// have yet, or the answer a check needs first), or not applicable. A check
// that fails never stops the others.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/platform/health.h"
#include "utilities/ha/platform/local/host/settings.h"
#include "utilities/ha/platform/platform.h"

namespace ha::platform::local {

class LocalPlatform;

struct HealthCheck {
  enum State { Ok, Failed, Unavailable, NotApplicable };
  std::string name;
  State state = Ok;
  std::string detail;
};

struct HealthReport {
  std::vector<HealthCheck> checks;
  bool healthy() const;
  // "database ok, role failed, ..." in the order of the checks.
  std::string summary() const;
  const HealthCheck* find(const std::string& name) const;
};

const char* state_name(HealthCheck::State state);

// The checks, through the areas of `p`; `settings` gives the database name.
HealthReport check_cluster_health(Platform& p, const Settings& settings);

// Keeps the last report in CLUSTER_STATE_DIR/health.json (owner-only).
class LocalHealth : public Health {
 public:
  explicit LocalHealth(LocalPlatform& platform) : lp_(platform) {}

  // Runs the check and logs its result: one info line with every check, and a
  // warning per failure. With notify_failure true every failure is shown to
  // the operator; with false none; without a value (the periodic job) only
  // the failures that the previous check did not have.
  void monitor_cluster_health(std::optional<bool> notify_failure = {}) override;

 private:
  LocalPlatform& lp_;
};

// Runs one check on `p`, logs it through `logger`, notifies through p.console
// as monitor_cluster_health says, and writes the report to `state_file`.
// `leading` are checks made beforehand (whether another node replaced this one), reported first.
HealthReport monitor_health(Platform& p, const Settings& settings, spdlog::logger& logger,
                            std::optional<bool> notify_failure, const std::string& state_file,
                            std::vector<HealthCheck> leading = {});

// Whether another node replaced this one as the primary (fence.h), as a check:
// ok, failed once this node is fenced, unavailable while its database does not answer.
HealthCheck fence_health(LocalPlatform& lp);

}  // namespace ha::platform::local
