// What runs the node's services: systemd where the node runs it, otherwise
// our own supervisor. Every operation is idempotent (starting a running
// service or stopping a stopped one does nothing) and raises PlatformError
// when the service cannot be brought to the state asked for.
#pragma once

#include <memory>
#include <string>

#include "utilities/ha/platform/local/host/logging.h"
#include "utilities/ha/platform/local/host/service_table.h"
#include "utilities/ha/platform/local/host/settings.h"

namespace ha::platform::local {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual void start(const std::string& name) = 0;
  virtual void stop(const std::string& name) = 0;
  virtual void restart(const std::string& name) = 0;
  virtual void enable(const std::string& name) = 0;
  virtual void disable(const std::string& name) = 0;
  virtual bool is_running(const std::string& name) = 0;
  virtual bool is_enabled(const std::string& name) = 0;
};

// Whether systemd manages this machine (it has /run/systemd/system).
bool systemd_runs();

// The manager the settings ask for (SERVICE_MANAGER; "auto" picks systemd
// where it runs).
std::unique_ptr<ServiceManager> make_service_manager(const Settings& settings, Logging& logging);

}  // namespace ha::platform::local
