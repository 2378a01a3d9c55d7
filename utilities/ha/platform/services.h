// System services of the node.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/platform/value.h"

namespace ha::platform {

class Services {
 public:
  virtual ~Services() = default;
  virtual void enable_and_start_service(const std::string& name) = 0;
  virtual void enable_service(const std::string& name) = 0;
  virtual void start_service(const std::string& name) = 0;
  virtual void stop_service(const std::string& name) = 0;
  virtual void restart_service(const std::string& name) = 0;
  virtual void start_all_zelvo_services() = 0;
  virtual void stop_all_zelvo_services() = 0;
  virtual std::vector<std::string> get_zelvo_services_list() = 0;
  // Runs `operation` ("stop", "start", ...) on every listed service in parallel;
  // the first error is passed on once all have ended.
  virtual void threaded_service_op(const std::string& operation, const std::vector<std::string>& services) = 0;
  // Services for the secondary role. The external flag is passed as read.
  virtual void handle_services_for_secondary(const std::string& status, const Value& is_external_db,
                                             bool firedrill_restore) = 0;
  // Services for a standalone or primary node. Both values are passed as read.
  virtual void handle_services_for_takeover(const Value& is_external_db,
                                            const std::optional<Value>& is_firedrill = {}) = 0;
};

}  // namespace ha::platform
