// Replication slots: one physical slot per secondary on its primary, named
// after the node's id so that the name is found again without metadata.
#pragma once

#include <spdlog/logger.h>

#include <optional>
#include <string>

#include "utilities/ha/platform/local/postgres/pg_connection.h"
#include "utilities/ha/platform/local/postgres/pg_settings.h"
#include "utilities/ha/platform/slots.h"

namespace ha::platform::local {

// The slot name of a node id: "ha_" and the id in lower case with every
// character outside [a-z0-9_] made "_"; when that changed anything (or the id is
// long) a short hash of the id follows, so two ids never share a slot.
std::string slot_name_for_node_id(const std::string& node_id);

// This node's own server, with the current configuration's password.
PgConnection connect_local(const PgContext& ctx);

// Sets the server's max_slot_wal_keep_size to that many MB (nothing for 0 or
// less), so that a slot of a node that no longer streams cannot fill the disk.
// An account that may not change it gets a warning in the log.
void limit_slot_wal(PgConnection& conn, int megabytes, spdlog::logger& log);
// Creates the physical slot with WAL reserved from now on, unless it exists
// and is not invalidated (an invalidated one is made anew), after limiting
// the server's slot WAL to `wal_limit_mb`. True when created.
bool ensure_physical_slot(PgConnection& conn, const std::string& slot_name, int wal_limit_mb, spdlog::logger& log);
// Drops the slot, ending the session that streams through it first. True when it existed.
bool drop_slot(PgConnection& conn, const std::string& slot_name);

class PgSlots : public Slots {
 public:
  explicit PgSlots(PgContext& context) : ctx_(context) {}

  // The metadata's "slot_name" when the record carries one, else the name derived from its "nodeId".
  Value get_slot_name(const Value& record) override;
  void delete_slot(const Value& pg_config, const Value& slot_name) override;
  // A physical slot on this node's server, kept until the re-join cleans it up.
  void create_temp_slot(const std::string& slot_name) override;
  void create_other_nodes_slot(const Value& other_nodes) override;
  // Drops the physical slots of this node's server that nothing streams from.
  void cleanup_inactive_slots() override;
  // primary_slot_name in that file, overridden by a postgresql.auto.conf beside
  // it; without a path, in this node's data directory. Absent when unset or empty.
  Value get_primary_slot_name_from_conf_file(const std::optional<std::string>& path = {}) override;

 private:
  PgContext& ctx_;
};

}  // namespace ha::platform::local
