// The join backup's part in the replica set-up: what it keeps of the node
// before its database is replaced, and how the node gets it back: after a
// failed set-up, in a rollback, and when the next join finds a join that
// stopped half-way (its flag still there).
//
// Besides PostgreSQL's configuration files and the data directory (see
// host/join_backup.h) the backup holds:
//   node_config.yml    the node configuration as it was before the join;
//   own_data_in_place  while the data directory in place is still the node's own;
//   replica_slot.json  where the join made its replication slot (no password:
//                      the streaming password file is what reaches the primary).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/files.h"
#include "utilities/ha/platform/local/host/join_backup.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"
#include "utilities/ha/platform/local/postgres/pg_postgres.h"
#include "utilities/ha/platform/local/postgres/pg_slots.h"

namespace ha::platform::local {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNodeConfigCopy = "/node_config.yml";
constexpr const char* kOwnDataInPlace = "/own_data_in_place";
constexpr const char* kReplicaSlot = "/replica_slot.json";

// The data directory's entries, not the directory itself: a mount point stays.
void clear_dir(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

}  // namespace

std::map<std::string, std::string> LocalPostgres::begin_join_backup() {
  return file_errors_as_platform_errors([&] {
    const PgSettings& s = ctx_.settings;
    const std::string& backup = s.join_backup_dir;
    // The data directory's files are read once first, so that one that is not
    // a regular file refuses the join before anything changes and the node's
    // database stops.
    read_node_files(s.data_dir, true);
    set_aside_join_backup({backup, s.data_dir}, ctx_.log());
    fs::create_directories(backup);
    fs::permissions(backup, fs::perms::owner_all, fs::perm_options::replace);
    stop_postgresql();
    std::map<std::string, std::string> own;
    try {
      own = read_node_files(s.data_dir, true);
    } catch (...) {
      start_postgresql();
      throw;
    }
    save_node_files(own, backup);
    own.erase("standby.signal");
    if (!s.node_config_file.empty()) {
      if (auto text = read_file_if_exists(s.node_config_file)) write_file_atomic(backup + kNodeConfigCopy, *text, 0600);
    }
    write_file_atomic(backup + kOwnDataInPlace, "", 0600);
    return own;
  });
}

void LocalPostgres::keep_copy_of_data_dir() {
  file_errors_as_platform_errors([&] {
    const PgSettings& s = ctx_.settings;
    const std::string link = s.join_backup_dir + "/data";
    // The link, or the final name, comes last: a copy cut short is never taken for the data.
    const bool beside = data_dir_renames_in_place(s.data_dir);
    const std::string copy = beside ? new_kept_data_dir(s.data_dir) : link + ".partial";
    CommandResult cp = run_tool({"cp", "-a", "--", s.data_dir, copy}, false);
    if (cp.code != 0) throw PlatformError("cannot back up the data directory: " + cp.out + cp.err);
    if (beside) {
      fs::create_directory_symlink(copy, link);
    } else {
      fs::rename(copy, link);
    }
  });
}

void LocalPostgres::move_data_dir_into_join_backup() {
  file_errors_as_platform_errors([&] {
    const PgSettings& s = ctx_.settings;
    const std::string& data = s.data_dir;
    const std::string link = s.join_backup_dir + "/data";
    if (kept_data_dir(s.join_backup_dir, data)) {
      data_dir_no_longer_own();
      fs::remove_all(data);  // a failed rewind left it; the copy made before it stays
      return;
    }
    if (!entry_exists(data)) {
      data_dir_no_longer_own();
      return;
    }
    if (data_dir_renames_in_place(data)) {
      // The link first: while it names nothing yet, the data directory is still in place.
      const std::string kept = new_kept_data_dir(data);
      fs::create_directory_symlink(kept, link);
      fs::rename(data, kept);
      data_dir_no_longer_own();
      ctx_.log().info("Kept this node's data directory as " + kept);
      return;
    }
    // A mount point of its own: copied into the backup, then emptied.
    CommandResult cp = run_tool({"cp", "-a", "--", data, link + ".partial"}, false);
    if (cp.code != 0) throw PlatformError("cannot back up the data directory: " + cp.out + cp.err);
    fs::rename(link + ".partial", link);
    data_dir_no_longer_own();
    clear_dir(data);
  });
}

void LocalPostgres::data_dir_no_longer_own() {
  std::error_code ignore;
  fs::remove(ctx_.settings.join_backup_dir + kOwnDataInPlace, ignore);
}

void LocalPostgres::record_replica_slot(const ConnParams& primary, const std::string& slot_name) {
  Value record = {{"host", primary.host},
                  {"port", primary.port},
                  {"user", primary.user},
                  {"dbname", primary.dbname},
                  {"slot_name", slot_name}};
  write_file_atomic(ctx_.settings.join_backup_dir + kReplicaSlot, record.dump() + "\n", 0600);
}

void LocalPostgres::remove_replica_slot_of(const std::string& backup) {
  const std::optional<std::string> text = read_file_if_exists(backup + kReplicaSlot);
  if (!text) return;
  // A node that was a standby before the join streams through this slot again.
  if (entry_exists(backup + "/standby.signal")) return;
  const Value record = Value::parse(*text, nullptr, false);
  if (!record.is_object() || !record.value("slot_name", Value()).is_string()) {
    ctx_.log().warn("The replication slot record " + backup + kReplicaSlot + " cannot be read");
    return;
  }
  const std::string slot = record["slot_name"].get<std::string>();
  ConnParams params{record.value("host", ""),   record.value("port", ""),
                    record.value("user", ""),   "",
                    record.value("dbname", ""), ctx_.settings.remote_connect_timeout};
  params.passfile = ctx_.settings.primary_passfile;
  try {
    PgConnection primary(params);
    if (drop_slot(primary, slot))
      ctx_.log().info("Removed the join's replication slot " + slot + " on " + params.where());
    std::error_code ignore;
    fs::remove(backup + kReplicaSlot, ignore);
  } catch (const std::exception& e) {
    ctx_.log().warn("The join's replication slot " + slot + " on " + params.where() +
                    " could not be removed; it holds WAL there until it is dropped: " + e.what());
  }
}

void LocalPostgres::put_back_own_database() {
  const PgSettings& s = ctx_.settings;
  try {
    if (server_running()) stop_postgresql();
    restore_postgresql_configuration(Value(s.join_backup_dir), Value(),
                                     kept_data_dir(s.join_backup_dir, s.data_dir).has_value());
    start_postgresql();
    // Used up: the node's database and its configuration files are in place again.
    remove_join_backups({s.join_backup_dir, s.data_dir}, false, ctx_.log());
    ctx_.log().warn("The replica set-up failed: this node's own database is back");
  } catch (const std::exception& e) {
    ctx_.log().error("The replica set-up failed and this node's own database could not be put back from " +
                     s.join_backup_dir + ": " + e.what());
  }
}

bool LocalPostgres::recover_unfinished_join() {
  return file_errors_as_platform_errors([&] {
    const PgSettings& s = ctx_.settings;
    const std::string& backup = s.join_backup_dir;
    if (s.join_flag_file.empty() || !entry_exists(s.join_flag_file) || !fs::is_directory(backup)) return false;
    if (entry_exists(backup + "/standby.signal")) {
      ctx_.log().info("An unfinished join was found; its backup " + backup +
                      " holds a standby's database, which a join does not put back");
      return false;
    }
    const bool data_in_backup = kept_data_dir(backup, s.data_dir).has_value();
    if (!data_in_backup && !entry_exists(backup + kOwnDataInPlace)) {
      ctx_.log().warn("An unfinished join was found, but neither its backup " + backup +
                      " nor the data directory holds this node's own database");
      return false;
    }
    ctx_.log().warn("An unfinished join was found: this node's own database and configuration go back from " + backup);
    if (server_running()) stop_postgresql();
    restore_postgresql_configuration(Value(backup), Value(), data_in_backup);
    if (!s.node_config_file.empty()) {
      if (auto text = read_file_if_exists(backup + kNodeConfigCopy)) {
        write_file_atomic(s.node_config_file, *text, 0600);
        ctx_.log().info("Restored the node configuration " + s.node_config_file);
      }
    }
    start_postgresql();
    // Used up: a later join must not take it for this node's state again.
    remove_join_backups({backup, s.data_dir}, false, ctx_.log());
    ctx_.log().info("This node's own database runs again; the join starts from there");
    return true;
  });
}

}  // namespace ha::platform::local
