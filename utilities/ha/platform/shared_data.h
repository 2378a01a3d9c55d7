// Keys and data shared between the cluster's nodes.
#pragma once

#include <string>

#include "utilities/ha/platform/value.h"

namespace ha::platform {

class SharedData {
 public:
  virtual ~SharedData() = default;
  virtual void sync_shared_data(const std::string& status) = 0;
  virtual void share_keys() = 0;
  virtual void backup_encryption_key() = 0;
  virtual void restore_encryption_key() = 0;
  virtual void remove_backedup_encryption_key() = 0;
  virtual void restore_appliance_keys() = 0;
  virtual void restore_shared_data() = 0;
  // Raises on failure.
  virtual void import_active_key_for_join_cluster(const Value& primary_config) = 0;
};

}  // namespace ha::platform
