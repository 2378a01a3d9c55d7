/*
 * Moves key files and the shared data folder from the primary to this node, and keeps the copies
 * from which a join can be undone. Remote keys come in through fetch_key and the folder as a tar
 * stream; both arrive in full before local data is replaced. Files are then written through
 * write_private and folders swapped through replace_dir. sync_shared_data and restore_shared_data
 * work as a pair: the first leaves a backup stamped with the join flag file's content, and the
 * second acts only while that file still holds the same content.
 */
#include "utilities/ha/platform/local/cluster/shared_data_area.h"

#include <sys/stat.h>

#include <filesystem>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/files.h"
#include "utilities/ha/platform/local/host/ssh_client.h"
#include "utilities/ha/platform/local/local_platform.h"

namespace ha::platform::local {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOwnKeysDir = "own_keys";
constexpr const char* kEncryptionBackupDir = "encryption_key_backup";
constexpr const char* kSharedBackupDir = "shared_data_backup";
constexpr const char* kSharedBackupData = "data";
constexpr const char* kSharedBackupStamp = "join.stamp";
// Upper limit for the whole content of a key file, its closing newline included.
constexpr std::size_t kMaxKeySize = 4096;

// A folder of our own: created owner-only, and made owner-only when it was not.
void private_dir(const std::string& path) {
  make_dirs(path, 0700);
  struct stat st;
  // lstat does not follow links, so a symbolic link standing at this path is refused even when it
  // leads to a folder.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw PlatformError("not a folder: " + path);
  // The mask also covers the setuid, setgid and sticky bits: a folder with mode 01700 is reset to
  // 0700 too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    throw PlatformError(errno_message("cannot make " + path + " owner-only", errno));
}

// Creates the parent folder when needed and makes it owner-only, so callers can name a file in a
// state folder that does not exist yet.
void write_private(const std::string& path, const std::string& content) {
  private_dir(fs::path(path).parent_path().string());
  write_private_file(path, content);
}

// A key is one line of printable characters; anything else is not a key file
// of ours (an error page, a binary, an empty file).
void check_key(const std::string& content, const std::string& where) {
  // Just one closing newline is dropped. "abc\n" passes, while "abc\n\n", "a b" and a lone newline
  // fail, because a newline or a space left in the line is not above ' '.
  std::string line = content;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  bool ok = !line.empty() && content.size() <= kMaxKeySize;
  for (char c : line) ok = ok && c > ' ' && c < 0x7f;
  if (!ok) throw PlatformError("the key at " + where + " is not a key (one line of printable characters)");
}

// Returns the content unchanged, with its newline if it has one, so a key that is copied stays
// byte for byte the same.
std::string read_key(const std::string& path) {
  std::string content = read_file(path);
  check_key(content, path);
  return content;
}

// A missing path counts as removed, since remove_all reports no error for it; callers need not
// test first.
void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw PlatformError("cannot remove " + path + ": " + ec.message());
}

// `dir` becomes what `replacement` holds; `replacement` is gone afterwards.
void replace_dir(const std::string& dir, const std::string& replacement) {
  // The replacement is put in place by rename, so it must lie on the same filesystem as `dir`;
  // callers build it as a sibling with a suffix. The old folder gets a random name beside it and
  // is deleted only after the new one is in place.
  const std::string old = dir + ".old-" + random_hex(6);
  const bool had = entry_exists(dir);
  if (had && ::rename(dir.c_str(), old.c_str()) != 0)
    throw PlatformError(errno_message("cannot move " + dir + " aside", errno));
  if (::rename(replacement.c_str(), dir.c_str()) != 0) {
    // Saved at once, because the rename that puts the old folder back may overwrite errno before
    // the message is built.
    int error = errno;
    if (had) ::rename(old.c_str(), dir.c_str());
    throw PlatformError(errno_message("cannot put the new " + dir + " in place", error));
  }
  if (had) remove_tree(old);
}

// Symbolic links are copied as links, so nothing outside the tree is pulled into the copy through
// them.
void copy_tree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) throw PlatformError("cannot copy " + from + " to " + to + ": " + ec.message());
}

}  // namespace

std::shared_ptr<spdlog::logger> LocalSharedData::logger() { return lp_.logging().get("ha.platform.shared_data"); }

std::string LocalSharedData::key_path(const char* name) const { return lp_.settings().KEYS_DIR + "/" + name; }

std::string LocalSharedData::state_path(const std::string& name) const {
  return lp_.settings().CLUSTER_STATE_DIR + "/" + name;
}

std::string LocalSharedData::fetch_key(const std::string& host, const char* name) {
  const SshTarget target = target_for_host(lp_.settings(), host);
  const std::string path = key_path(name);
  const CommandResult r = run_over_ssh(target, {"cat", "--", path});
  if (r.code != 0) throw PlatformError("cannot fetch the key " + path + " from the primary: " + ssh_failure(target, r));
  // The check also guarantees non-empty content, which the call to back() below relies on.
  check_key(r.out, host + ":" + path);
  // The log mask gets the key without its newline, so it also matches where the key appears inside
  // a line.
  lp_.secrets().add(r.out.back() == '\n' ? r.out.substr(0, r.out.size() - 1) : r.out);
  return r.out;
}

// Can be run again: keys already present are kept, checked for their form and set to 0600, and
// only missing ones are generated. A malformed key raises an error instead of being replaced,
// since a new encryption key could not read data encrypted with the old one.
void LocalSharedData::share_keys() {
  const Settings& s = lp_.settings();
  private_dir(s.KEYS_DIR);
  for (const char* name : {kActiveKeyFile, kEncryptionKeyFile}) {
    const std::string path = key_path(name);
    if (!entry_exists(path)) {
      write_private_file(path, random_hex(32) + "\n");
      logger()->info("Made a new {} for this node: it had none to share", name);
    } else {
      // Called for its check alone; the content is not used.
      read_key(path);
      if (::chmod(path.c_str(), 0600) != 0)
        throw PlatformError(errno_message("cannot make " + path + " owner-only", errno));
    }
  }
  // A folder that already exists keeps its mode and content.
  if (!entry_exists(s.SHARED_DATA_DIR)) private_dir(s.SHARED_DATA_DIR);
  logger()->info("This node's keys ({}) and shared data ({}) are ready for joining nodes", s.KEYS_DIR,
                 s.SHARED_DATA_DIR);
}

void LocalSharedData::import_active_key_for_join_cluster(const Value& primary_config) {
  const std::string host = primary_host_of(primary_config);
  // Fetched and checked before any local file is touched, so a failed fetch leaves this node's key
  // as it was.
  const std::string theirs = fetch_key(host, kActiveKeyFile);
  const std::string path = key_path(kActiveKeyFile);
  if (entry_exists(path)) {
    const std::string ours = read_file(path);
    if (ours == theirs) {
      logger()->info("This node already uses the active key of the primary {}", host);
      return;
    }
    // Set aside, so that a node that goes back to its own database gets its own key back.
    write_private(state_path(std::string(kOwnKeysDir) + "/" + kActiveKeyFile), ours);
  }
  write_private(path, theirs);
  logger()->info("Imported the active key of the primary {}", host);
}

void LocalSharedData::restore_appliance_keys() {
  const std::string saved = state_path(std::string(kOwnKeysDir) + "/" + kActiveKeyFile);
  if (!entry_exists(saved)) throw PlatformError("no active key of this node's own was set aside (" + saved + ")");
  // The saved key is read and checked before the write starts, and removed only after it. A
  // failure in between still leaves the copy set aside.
  write_private(key_path(kActiveKeyFile), read_key(saved));
  remove_file_if_exists(saved);
  logger()->info("This node's own active key is back in place");
}

void LocalSharedData::backup_encryption_key() {
  const std::string path = key_path(kEncryptionKeyFile);
  if (!entry_exists(path)) throw PlatformError("this node has no encryption key to back up (" + path + ")");
  // read_key runs first, so a malformed key raises an error before it can overwrite an earlier
  // backup.
  write_private(state_path(std::string(kEncryptionBackupDir) + "/" + kEncryptionKeyFile), read_key(path));
  logger()->info("Backed up the encryption key");
}

void LocalSharedData::restore_encryption_key() {
  const std::string backup = state_path(std::string(kEncryptionBackupDir) + "/" + kEncryptionKeyFile);
  if (!entry_exists(backup)) throw PlatformError("no backed-up encryption key to restore (" + backup + ")");
  // The backup stays after a restore; remove_backedup_encryption_key is what deletes it.
  write_private(key_path(kEncryptionKeyFile), read_key(backup));
  logger()->info("Restored the encryption key from its backup");
}

void LocalSharedData::remove_backedup_encryption_key() {
  if (remove_file_if_exists(state_path(std::string(kEncryptionBackupDir) + "/" + kEncryptionKeyFile)))
    logger()->info("Removed the backup of the encryption key");
}

// Works in three stages: fetch and unpack beside the real folder, back up what this node has, then
// swap in the new folder and key. The status is only checked and logged; it does not change what
// is copied.
void LocalSharedData::sync_shared_data(const std::string& status) {
  if (status != VQConstants::VQ_NODE_ACTIVE && status != VQConstants::VQ_NODE_PASSIVE)
    throw PlatformError("cannot synchronise the shared data for the status " + status);
  const Settings& s = lp_.settings();
  const std::string host = primary_host_of(lp_.conf().read_config_file());
  const SshTarget target = target_for_host(s, host);

  // Everything is fetched before anything changes, so a failure leaves the node as it was.
  const std::string encryption_key = fetch_key(host, kEncryptionKeyFile);
  const CommandResult archive = run_over_ssh(target, {"tar", "-C", s.SHARED_DATA_DIR, "-cf", "-", "."});
  if (archive.code != 0)
    throw PlatformError("cannot fetch the shared data " + s.SHARED_DATA_DIR +
                        " from the primary: " + ssh_failure(target, archive));
  // A sibling of SHARED_DATA_DIR, as replace_dir needs for its rename. With a folder
  // "/data/shared" this is "/data/shared.incoming-" plus a random suffix.
  const std::string incoming = s.SHARED_DATA_DIR + ".incoming-" + random_hex(6);
  private_dir(fs::path(s.SHARED_DATA_DIR).parent_path().string());
  make_dirs(incoming, 0700);
  Command untar;
  // The files become the appliance's own, whoever owned them on the primary.
  untar.argv = {"tar", "-C", incoming, "--no-same-owner", "-xf", "-"};
  untar.input = archive.out;
  const CommandResult unpacked = run_command(untar).result;
  if (unpacked.code != 0) {
    remove_tree(incoming);
    throw PlatformError("cannot unpack the primary's shared data: " + unpacked.err);
  }

  // What the node had goes aside for a rollback of this join.
  const std::string backup = state_path(kSharedBackupDir);
  // The earlier backup is cleared first, so that its files cannot mix with this one. A folder or
  // key that is missing now must also be missing in the backup, because restore_shared_data reads
  // that as "there was none".
  remove_tree(backup);
  private_dir(backup);
  if (entry_exists(s.SHARED_DATA_DIR)) copy_tree(s.SHARED_DATA_DIR, backup + "/" + kSharedBackupData);
  if (entry_exists(key_path(kEncryptionKeyFile)))
    write_private_file(backup + "/" + kEncryptionKeyFile, read_file(key_path(kEncryptionKeyFile)));
  // Written after the data and the key: restore_shared_data ignores a backup without a stamp, so
  // one that was cut short is not taken for a complete one.
  write_private_file(backup + "/" + kSharedBackupStamp, entry_exists(s.JOIN_FLAG_FILE) ? read_file(s.JOIN_FLAG_FILE) : "");

  replace_dir(s.SHARED_DATA_DIR, incoming);
  write_private(key_path(kEncryptionKeyFile), encryption_key);
  logger()->info("Synchronised the shared data and the encryption key from the primary {} (status {})", host, status);
}

void LocalSharedData::restore_shared_data() {
  const Settings& s = lp_.settings();
  const std::string backup = state_path(kSharedBackupDir);
  const std::string stamp = backup + "/" + kSharedBackupStamp;
  // Only what the join in progress replaced is put back: an older backup
  // belongs to a join that finished, and the data it holds is out of date.
  if (!entry_exists(stamp) || !entry_exists(s.JOIN_FLAG_FILE) || read_file(stamp) != read_file(s.JOIN_FLAG_FILE)) {
    logger()->info("The shared data was not replaced by this join: nothing to restore");
    return;
  }
  // The backup is copied, not moved, and deleted as the last step. If a step before that fails,
  // the stamp and the data are still there for another call.
  const std::string data = backup + "/" + kSharedBackupData;
  if (entry_exists(data)) {
    const std::string incoming = s.SHARED_DATA_DIR + ".restore-" + random_hex(6);
    copy_tree(data, incoming);
    replace_dir(s.SHARED_DATA_DIR, incoming);
  } else {
    // No saved folder means the node had none before the join, so the one the join brought is
    // removed. The encryption key below follows the same rule.
    remove_tree(s.SHARED_DATA_DIR);
  }
  const std::string key = backup + "/" + kEncryptionKeyFile;
  if (entry_exists(key))
    write_private(key_path(kEncryptionKeyFile), read_file(key));
  else
    remove_file_if_exists(key_path(kEncryptionKeyFile));
  remove_tree(backup);
  logger()->info("Restored the shared data and the encryption key this node had before the join");
}

}  // namespace ha::platform::local
