// The join backup (JoinClusterBackupDir) and where it keeps the node's own
// PostgreSQL data directory.
//
// The backup itself is a folder of the HA state: the node's PostgreSQL
// configuration files, its node configuration as it was, and "data". The data
// directory is large and belongs on its own file system, so it is not copied
// into that folder: it is renamed to "<data_dir>.join_backup-<stamp>" beside
// itself, and "data" in the backup is a link to it. Only a data directory that
// is a mount point of its own (it cannot be renamed) is copied into "data".
//
// At most one older backup is kept ("<backup>.old-<stamp>", the latest one),
// until a join succeeds. What is no longer needed is renamed out of the way at
// once and its files are removed in the background; what such a removal left
// behind (the process was stopped) goes with the next one.
#pragma once

#include <spdlog/logger.h>

#include <optional>
#include <string>

namespace ha::platform::local {

struct JoinBackupPlaces {
  std::string backup_dir;  // the join backup
  std::string data_dir;    // PostgreSQL's data directory
};

// Whether the data directory can be renamed beside itself (it is not a mount point).
bool data_dir_renames_in_place(const std::string& data_dir);

// A new, unused place beside the data directory for keeping it.
std::string new_kept_data_dir(const std::string& data_dir);

// The directory that holds the data directory kept in `backup`: its "data"
// folder, or the place beside the data directory that its link names. Absent
// when there is none, or when the link names anything else.
std::optional<std::string> kept_data_dir(const std::string& backup, const std::string& data_dir);

// Before a new join backup: the current one becomes the one older backup
// (older ones are removed). Gives its new path, or absent when there was none.
std::optional<std::string> set_aside_join_backup(const JoinBackupPlaces& places, spdlog::logger& log);

// Removes the join backup with the data directory it keeps, and with
// `older_too` the older backup as well.
void remove_join_backups(const JoinBackupPlaces& places, bool older_too, spdlog::logger& log);

}  // namespace ha::platform::local
