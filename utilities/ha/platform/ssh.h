// Reaching the primary over SSH.
#pragma once

#include "utilities/ha/platform/value.h"

namespace ha::platform {

class Ssh {
 public:
  virtual ~Ssh() = default;
  // SSH details for reaching the primary, or absent.
  virtual Value get_ssh_config(const Value& config, const Value& primary_node, const Value& primary_node_ssh_key) = 0;
  virtual Value get_default_ssh_details() = 0;
  virtual Value get_primary_config_using_ssh(const Value& ssh_details) = 0;
  // Allow-lists this node on the primary.
  virtual void whitelist_on_remote_server(const Value& ssh_details, bool flag) = 0;
};

}  // namespace ha::platform
