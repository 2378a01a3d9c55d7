// Services through systemctl, by each service's unit name.
#pragma once

#include "utilities/ha/platform/local/services/service_manager.h"

namespace ha::platform::local {

// Keeps no record of service state: each call asks systemctl afresh, so changes made outside this
// class show up in the next answer.
class Systemd : public ServiceManager {
 public:
  Systemd(ServiceTable table, Logging& logging);
  void start(const std::string& name) override;
  void stop(const std::string& name) override;
  void restart(const std::string& name) override;
  void enable(const std::string& name) override;
  void disable(const std::string& name) override;
  bool is_running(const std::string& name) override;
  bool is_enabled(const std::string& name) override;

 private:
  // Throws PlatformError carrying systemctl's error output.
  void systemctl(const char* verb, const std::string& name);
  bool query(const char* verb, const std::string& name);
  const std::string& unit(const std::string& name) const;

  ServiceTable table_;
  // Held by reference, so the Logging object must outlive this manager.
  Logging& logging_;
};

}  // namespace ha::platform::local
