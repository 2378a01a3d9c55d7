// Cluster health monitor and the monitoring product.
#pragma once

#include <optional>

namespace ha::platform {

class Health {
 public:
  virtual ~Health() = default;
  // One cluster health check. Without a value the monitor decides whether
  // failures are notified (the scheduled job calls it so).
  virtual void monitor_cluster_health(std::optional<bool> notify_failure = {}) = 0;
};

// The monitoring product ("vistrel"). Refreshing does nothing harmful when
// the product is not installed.
class Monitoring {
 public:
  virtual ~Monitoring() = default;
  virtual bool is_vistrel_installed() = 0;
  virtual void refresh_vistrel_config(std::optional<bool> refresh_primary = {}) = 0;
};

}  // namespace ha::platform
