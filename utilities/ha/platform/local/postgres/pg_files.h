// Small file helpers for the files PostgreSQL reads: they must stay owned by
// the PostgreSQL account, and are replaced whole so a reader never sees half a file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/platform/errors.h"

namespace ha::platform::local {

// The configuration files that belong to the node, not to the data it holds:
// pg_basebackup and pg_rewind bring the source's, so the node's own go back after a copy.
inline const std::vector<std::string> kPgConfigFiles = {"postgresql.conf", "postgresql.auto.conf", "pg_hba.conf",
                                                        "pg_ident.conf"};

struct Owner {
  uid_t uid;
  gid_t gid;
};

// The account's ids; PlatformError when it does not exist.
Owner account_ids(const std::string& account);

// Writes `content` to a new unpredictably named file beside `path` (mode
// `mode`, owner `owner` when given), flushes it and renames it over `path`.
void write_file_atomic(const std::string& path, const std::string& content, mode_t mode,
                       const std::optional<Owner>& owner = std::nullopt);
// The file's content, or nothing when it does not exist; PlatformError when it cannot be read.
std::optional<std::string> read_file_if_exists(const std::string& path);

// A file of a directory that another account controls (the data directory
// belongs to the PostgreSQL account), read as root: what it held, and its owner and mode.
struct RegularFile {
  std::string text;
  Owner owner;
  mode_t mode;
};
// The entry `name` of `dir`, opened relative to the directory without following
// a link, so that a link planted there never makes root read the file it points
// to. Nothing when it does not exist; PlatformError naming the file when it is
// a link or anything else but a regular file, or cannot be read. With
// `tail_bytes`, only that many bytes from its end are read.
std::optional<RegularFile> read_regular_file(const std::string& dir, const std::string& name,
                                             std::optional<std::size_t> tail_bytes = std::nullopt);

// The node's own files in `dir` (kPgConfigFiles, and standby.signal when asked
// for and present), all read before any is used: each is read with
// read_regular_file, and anything but a regular file refuses the whole set.
std::map<std::string, std::string> read_node_files(const std::string& dir, bool with_standby_signal);
// Copies of them in a backup folder of root's, owner-only.
void save_node_files(const std::map<std::string, std::string>& files, const std::string& dir);

std::string parent_dir(const std::string& path);

// Runs `body`, turning the standard library's file-system errors into platform errors.
template <class F>
auto file_errors_as_platform_errors(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::filesystem::filesystem_error& e) {
    throw PlatformError(e.what());
  }
}

}  // namespace ha::platform::local
