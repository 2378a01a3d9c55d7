// PostgreSQL replication slots.
#pragma once

#include <optional>
#include <string>

#include "utilities/ha/platform/value.h"

namespace ha::platform {

class Slots {
 public:
  virtual ~Slots() = default;
  // That node's slot name (derivable also from a record without metadata).
  virtual Value get_slot_name(const Value& record) = 0;
  virtual void delete_slot(const Value& pg_config, const Value& slot_name) = 0;
  virtual void create_temp_slot(const std::string& slot_name) = 0;
  // One slot per other node, on this node's database.
  virtual void create_other_nodes_slot(const Value& other_nodes) = 0;
  virtual void cleanup_inactive_slots() = 0;
  // The primary's slot name found in that "postgresql.conf" (the node's own
  // when no path is given), or absent.
  virtual Value get_primary_slot_name_from_conf_file(const std::optional<std::string>& path = {}) = 0;
};

}  // namespace ha::platform
