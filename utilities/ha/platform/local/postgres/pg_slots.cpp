/*
 * Derives, creates, drops and looks up the physical replication slots that secondaries stream
 * through. Creation runs through ensure_physical_slot, which first limits the WAL slots may hold
 * and replaces an invalidated slot by way of drop_slot. The PgSlots methods that touch a server
 * open a connection for the call and pass it to these free functions, so they share nothing but
 * the context. A DBAPIError reaches the caller except where a failure leaves the main job intact:
 * setting the WAL limit and dropping one slot of a cleanup.
 */
#include "utilities/ha/platform/local/postgres/pg_slots.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/postgres/pg_conf.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"

namespace ha::platform::local {

std::string slot_name_for_node_id(const std::string& node_id) {
  std::string name = "ha_";
  bool changed = false;
  for (char c : node_id) {
    // The cast matters: tolower on a negative char is undefined. The loop goes byte by byte, so a
    // character of several bytes gives several underscores.
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l != c) changed = true;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_') {
      name += l;
    } else {
      name += '_';
      changed = true;
    }
  }
  // PostgreSQL names hold at most 63 bytes: 54 kept here plus the 9 of the suffix. "node1" stays
  // "ha_node1", while "Node-1" becomes "ha_node_1" followed by "_" and eight hex digits. The hash
  // is taken over the id as given, so "Node-1" and "node_1" get different names.
  if (changed || name.size() > 54) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : node_id) hash = (hash ^ c) * 16777619u;
    char suffix[10];
    std::snprintf(suffix, sizeof suffix, "_%08x", hash);
    name = name.substr(0, 54) + suffix;
  }
  return name;
}

PgConnection connect_local(const PgContext& ctx) { return PgConnection(local_params(ctx.current_pg_config(), ctx)); }

void limit_slot_wal(PgConnection& conn, int megabytes, spdlog::logger& log) {
  if (megabytes <= 0) return;  // the server's own setting stands
  try {
    // The view gives this setting as a bare number of megabytes, so "10240" is compared with
    // "10240". A match saves rewriting the configuration and reloading on every call.
    if (equals(conn.scalar("SELECT setting FROM pg_settings WHERE name = 'max_slot_wal_keep_size'"),
               std::to_string(megabytes)))
      return;
    // A utility statement takes no bound parameters; the value is a number of ours.
    conn.exec("ALTER SYSTEM SET max_slot_wal_keep_size = '" + std::to_string(megabytes) + "MB'");
    // ALTER SYSTEM only writes the file; the running server takes the value up on this reload.
    conn.exec("SELECT pg_reload_conf()");
    log.info("Limited the WAL kept for replication slots on " + conn.params().where() + " to " +
             std::to_string(megabytes) + " MB");
  } catch (const DBAPIError& e) {
    // The slot itself does not depend on it; the health check's slot entry reports what it then holds.
    log.warn("Could not limit the WAL kept for replication slots on " + conn.params().where() + ": " + e.what());
  }
}

bool ensure_physical_slot(PgConnection& conn, const std::string& slot_name, int wal_limit_mb, spdlog::logger& log) {
  limit_slot_wal(conn, wal_limit_mb, log);
  const Value rows = conn.query("SELECT wal_status FROM pg_replication_slots WHERE slot_name = $1", {slot_name});
  if (!rows.empty()) {
    // An invalidated slot reserves nothing any more: made anew, it reserves WAL from now on.
    if (!equals(get(rows[0], "wal_status"), "lost")) return false;
    drop_slot(conn, slot_name);
  }
  // The true reserves WAL at once. Without it the slot would hold nothing until a standby first
  // connects, and WAL needed by then could be gone.
  conn.exec("SELECT pg_create_physical_replication_slot($1, true)", {slot_name});
  return true;
}

bool drop_slot(PgConnection& conn, const std::string& slot_name) {
  using namespace std::chrono_literals;
  // Ending a session only sends it a signal, so the row is read again until the slot is free: 50
  // tries, 100 ms apart, about five seconds before giving up.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Value rows = conn.query("SELECT active_pid FROM pg_replication_slots WHERE slot_name = $1", {slot_name});
    // No row at the first look means there was no such slot. No row later means it was seen and
    // then vanished, which still counts as having existed.
    if (rows.empty()) return attempt > 0;
    Value pid = rows[0]["active_pid"];
    if (is_absent(pid)) {
      conn.exec("SELECT pg_drop_replication_slot($1)", {slot_name});
      return true;
    }
    // The node that streams through it is leaving: end its session, then drop.
    conn.exec("SELECT pg_terminate_backend($1)", {pid});
    std::this_thread::sleep_for(100ms);
  }
  throw DBAPIError("the replication slot " + slot_name + " on " + conn.params().where() + " stays in use");
}

Value PgSlots::get_slot_name(const Value& record) {
  if (!record.is_object()) return nullptr;
  Value metadata = get(record, "nodeMetadata");
  if (metadata.is_object()) {
    Value name = get(metadata, "slot_name");
    if (truthy(name)) return name;
  }
  Value id = get(record, "nodeId");
  if (is_absent(id) || text_form(id).empty()) return nullptr;
  return slot_name_for_node_id(text_form(id));
}

// Works on the server that pg_config describes, while the other slot operations of this class use
// this node's own.
void PgSlots::delete_slot(const Value& pg_config, const Value& slot_name) {
  if (!truthy(slot_name)) {
    ctx_.log().info("No replication slot to delete");
    return;
  }
  std::string name = text_form(slot_name);
  PgConnection conn(params_for_pg_config(pg_config, ctx_, ctx_.settings.connect_timeout));
  if (drop_slot(conn, name)) {
    ctx_.log().info("Deleted the replication slot " + name + " on " + conn.params().where());
  } else {
    ctx_.log().info("The replication slot " + name + " does not exist on " + conn.params().where());
  }
}

void PgSlots::create_temp_slot(const std::string& slot_name) {
  PgConnection conn = connect_local(ctx_);
  if (ensure_physical_slot(conn, slot_name, ctx_.settings.slot_wal_limit_mb, ctx_.log())) {
    ctx_.log().info("Created the replication slot " + slot_name);
  } else {
    ctx_.log().info("The replication slot " + slot_name + " already exists");
  }
}

void PgSlots::create_other_nodes_slot(const Value& other_nodes) {
  if (!other_nodes.is_array()) throw TypeError("the other nodes must be a list of node records");
  PgConnection conn = connect_local(ctx_);
  Value self = ctx_.self_node_id();
  for (const Value& record : other_nodes) {
    // This node does not stream from itself. A record that is not an object passes this test, gets
    // no name below and is skipped with a warning.
    if (record.is_object() && equals(get(record, "nodeId"), self)) continue;
    Value name = get_slot_name(record);
    if (!truthy(name)) {
      ctx_.log().warn("No replication slot for a node record without an id");
      continue;
    }
    if (ensure_physical_slot(conn, text_form(name), ctx_.settings.slot_wal_limit_mb, ctx_.log()))
      ctx_.log().info("Created the replication slot " + text_form(name));
  }
}

void PgSlots::cleanup_inactive_slots() {
  PgConnection conn = connect_local(ctx_);
  Value rows = conn.query("SELECT slot_name FROM pg_replication_slots WHERE NOT active AND slot_type = 'physical'");
  for (const Value& row : rows) {
    std::string name = row["slot_name"].get<std::string>();
    try {
      conn.exec("SELECT pg_drop_replication_slot($1)", {name});
      ctx_.log().info("Dropped the inactive replication slot " + name);
    } catch (const DBAPIError& e) {
      // It became active meanwhile: it is in use, so it stays.
      ctx_.log().warn("Kept the replication slot " + name + ": " + e.what());
    }
  }
}

Value PgSlots::get_primary_slot_name_from_conf_file(const std::optional<std::string>& path) {
  std::string conf = path ? *path : ctx_.settings.data_dir + "/postgresql.conf";
  std::optional<std::string> value;
  // The order decides: the server reads postgresql.auto.conf last, so a value found there replaces
  // the one from the main file. A missing file is passed over.
  for (const std::string& file : {conf, parent_dir(conf) + "/postgresql.auto.conf"}) {
    std::optional<std::string> text = read_file_if_exists(file);
    if (!text) continue;
    if (auto v = conf_setting(*text, "primary_slot_name")) value = v;
  }
  if (!value || value->empty()) return nullptr;
  return *value;
}

}  // namespace ha::platform::local
