/*
 * Sets aside, retires and deletes join backups, with the names on disk as the only record of their
 * state. The public calls first rename a backup, which takes it out of use at once, then let
 * leftovers work out from the directory listing what is no longer needed, and delete that in the
 * background. A deletion that was cut short is therefore found again by the next call. A kept data
 * directory survives as long as the current or an older backup links to it.
 */
#include "utilities/ha/platform/local/host/join_backup.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/files.h"

namespace ha::platform::local {

namespace fs = std::filesystem;

namespace {

// siblings finds entries by these suffixes, so after a change to one, entries already on disk
// under the former suffix are no longer found.
constexpr const char* kKeptSuffix = ".join_backup-";
constexpr const char* kOldSuffix = ".old-";
constexpr const char* kRemovingSuffix = ".removing-";

std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string name_of(const std::string& path) { return fs::path(path).filename().string(); }

// lstat does not follow links, so a link to a directory is not taken for one.
bool real_dir(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries beside `path` named like it followed by `suffix`.
std::vector<std::string> siblings(const std::string& path, const std::string& suffix) {
  std::vector<std::string> out;
  // For "/srv/pg" and ".old-" the prefix is "pg.old-", which "pg" itself does not match.
  const std::string prefix = name_of(path) + suffix;
  std::error_code ec;
  // A missing or unreadable parent gives an empty list, not an exception.
  for (auto it = fs::directory_iterator(parent_of(path), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A backup that is no longer needed leaves its place at once.
void retire(const std::string& backup, const JoinBackupPlaces& places) {
  std::error_code ec;
  // The new name lies beside backup_dir, where leftovers looks for it by its suffix.
  fs::rename(backup, places.backup_dir + kRemovingSuffix + unique_file_stamp(), ec);
  if (ec) throw PlatformError("cannot remove the join backup " + backup + ": " + ec.message());
}

// What no remaining backup needs: retired backups, and kept data directories
// that no backup links to.
std::vector<std::string> leftovers(const JoinBackupPlaces& places) {
  std::vector<std::string> out = siblings(places.backup_dir, kRemovingSuffix);
  std::vector<std::string> backups = siblings(places.backup_dir, kOldSuffix);
  // The current backup counts as well; if there is none, kept_data_dir returns nothing for it.
  backups.push_back(places.backup_dir);
  std::set<std::string> needed;
  for (const std::string& b : backups) {
    // This may also be a real directory inside the backup, which matches no sibling below and so
    // changes nothing.
    if (auto kept = kept_data_dir(b, places.data_dir)) needed.insert(*kept);
  }
  for (const std::string& kept : siblings(places.data_dir, kKeptSuffix)) {
    if (!needed.count(kept)) out.push_back(kept);
  }
  return out;
}

// A whole data directory takes a while to delete; nothing waits for it.
void remove_in_background(const std::vector<std::string>& paths, spdlog::logger& log) {
  if (paths.empty()) return;
  Command rm;
  rm.argv = {"rm", "-rf", "--"};
  rm.argv.insert(rm.argv.end(), paths.begin(), paths.end());
  rm.detach = true;
  if (run_command(rm).result.code == 0) {
    log.debug("Removing in the background: " + quote_command_line(paths));
    return;
  }
  // Reached when rm reports a nonzero code: the paths are deleted here, while the caller waits. A
  // failure is only a warning, as the entry keeps its name for a later call.
  for (const std::string& p : paths) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) log.warn("Could not remove " + p + ": " + ec.message());
  }
}

}  // namespace

bool data_dir_renames_in_place(const std::string& data_dir) {
  struct stat own {
  }, parent{};
  if (stat(data_dir.c_str(), &own) != 0) return true;  // nothing there to move
  if (stat(parent_of(data_dir).c_str(), &parent) != 0) return false;
  // rename cannot cross file systems, so a data directory that is itself a mount point gives
  // false.
  return own.st_dev == parent.st_dev;
}

std::string new_kept_data_dir(const std::string& data_dir) { return data_dir + kKeptSuffix + unique_file_stamp(); }

std::optional<std::string> kept_data_dir(const std::string& backup, const std::string& data_dir) {
  const std::string data = backup + "/data";
  struct stat st {};
  if (lstat(data.c_str(), &st) != 0) return std::nullopt;
  // The backup holds the data itself, not a link to a directory kept elsewhere.
  if (S_ISDIR(st.st_mode)) return data;
  if (!S_ISLNK(st.st_mode)) return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::read_symlink(data, ec);
  if (ec) return std::nullopt;
  // Only a place this module made: beside the data directory, under its name.
  const std::string t = target.string();
  // With data_dir "/srv/pg", the link must lead to a real directory directly in "/srv" whose name
  // starts with "pg.join_backup-".
  if (target.parent_path() != fs::path(parent_of(data_dir)) ||
      target.filename().string().rfind(name_of(data_dir) + kKeptSuffix, 0) != 0 || !real_dir(t)) {
    return std::nullopt;
  }
  return t;
}

std::optional<std::string> set_aside_join_backup(const JoinBackupPlaces& places, spdlog::logger& log) {
  std::optional<std::string> kept;
  if (entry_exists(places.backup_dir)) {
    // Older backups go first, so the one set aside next is the only one left with this suffix.
    // With no current backup, they stay untouched.
    for (const std::string& old : siblings(places.backup_dir, kOldSuffix)) retire(old, places);
    kept = places.backup_dir + kOldSuffix + unique_file_stamp();
    std::error_code ec;
    fs::rename(places.backup_dir, *kept, ec);
    if (ec) throw PlatformError("cannot keep the previous join backup " + places.backup_dir + ": " + ec.message());
    log.warn("A previous join backup was kept as " + *kept + " until a join succeeds");
  }
  // Runs after the rename: the backup set aside is now found by its suffix, and the data directory
  // it links to is spared.
  remove_in_background(leftovers(places), log);
  return kept;
}

void remove_join_backups(const JoinBackupPlaces& places, bool older_too, spdlog::logger& log) {
  // Noted now, because retire takes the name away and the log line at the end still needs the
  // answer.
  const bool had_one = entry_exists(places.backup_dir);
  if (had_one) retire(places.backup_dir, places);
  if (older_too) {
    for (const std::string& old : siblings(places.backup_dir, kOldSuffix)) {
      retire(old, places);
      log.info("Removed the older join backup " + old);
    }
  }
  // Must follow the retiring: only then do data directories linked solely from those backups count
  // as unneeded.
  remove_in_background(leftovers(places), log);
  if (had_one) log.info("Removed the join backup " + places.backup_dir);
}

}  // namespace ha::platform::local
