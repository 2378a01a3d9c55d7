/*
 * Reads and replaces files on this node, reporting failures as PlatformError and, in the readers,
 * a missing file as an empty optional. Writing goes through a temporary file and a rename, so a
 * reader of the path sees the old content or the new, not a mixture. read_node_files and
 * save_node_files apply these steps to a set of files held as a map from name to text.
 */
#include "utilities/ha/platform/local/postgres/pg_files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "utilities/ha/platform/errors.h"

namespace ha::platform::local {

Owner account_ids(const std::string& account) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  // An unknown account is reported by a null found with a return value of 0, so both have to be
  // tested. The strings in pw point into buffer; only the numeric ids are copied out.
  if (getpwnam_r(account.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    throw PlatformError("the account " + account + " does not exist on this node");
  }
  return Owner{pw.pw_uid, pw.pw_gid};
}

// "/a/b.conf" gives "/a", "/b.conf" gives "/", and a bare "b.conf" gives ".".
std::string parent_dir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void write_file_atomic(const std::string& path, const std::string& content, mode_t mode,
                       const std::optional<Owner>& owner) {
  // The temporary file sits beside its target because rename cannot cross file systems.
  std::string tmpl = parent_dir(path) + "/.ha_tmp_XXXXXX";
  // mkstemp writes the chosen name into its argument, so it needs a modifiable, null-terminated
  // copy.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) throw PlatformError("cannot write " + path + ": " + std::strerror(errno));
  auto fail = [&](const char* what) {
    // errno is saved first, since close and unlink may overwrite it.
    int err = errno;
    close(fd);
    unlink(name.data());
    throw PlatformError("cannot write " + path + " (" + what + "): " + std::strerror(err));
  };
  // Mode and owner are set before any content is written, so the file has them already when it
  // appears under its final name.
  if (fchmod(fd, mode) != 0) fail("mode");
  if (owner && fchown(fd, owner->uid, owner->gid) != 0) fail("owner");
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // write may accept only part of the data: if 4096 of 10000 bytes go out, the next round sends
    // the remaining 5904.
    ssize_t n = write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash cannot leave the final name on a file whose data
  // never reached the disk.
  if (fsync(fd) != 0) fail("flush");
  // The fail helper is not used from here on, because it would close the descriptor a second time.
  if (close(fd) != 0) {
    int err = errno;
    unlink(name.data());
    throw PlatformError("cannot write " + path + ": " + std::strerror(err));
  }
  if (rename(name.data(), path.c_str()) != 0) {
    int err = errno;
    unlink(name.data());
    throw PlatformError("cannot write " + path + ": " + std::strerror(err));
  }
}

std::optional<std::string> read_file_if_exists(const std::string& path) {
  struct stat st {};
  // stat comes first because a stream that fails to open does not say whether the file was
  // missing. An empty file gives an empty string, not nullopt.
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw PlatformError("cannot read " + path + ": " + std::strerror(errno));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PlatformError("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw PlatformError("cannot read " + path);
  return out.str();
}

std::optional<RegularFile> read_regular_file(const std::string& dir, const std::string& name,
                                             std::optional<std::size_t> tail_bytes) {
  const std::string path = dir + "/" + name;
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw PlatformError("cannot read " + path + ": " + std::strerror(errno));
  }
  // Non-blocking, so that a FIFO put in the file's place cannot hold the operation.
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Saved before close(dir_fd), which may change errno.
  int open_error = errno;
  close(dir_fd);
  if (fd < 0) {
    if (open_error == ENOENT) return std::nullopt;
    if (open_error == ELOOP) throw PlatformError("refused " + path + ": it is a symbolic link, not a regular file");
    throw PlatformError("cannot read " + path + ": " + std::strerror(open_error));
  }
  auto fail = [&](const std::string& what) {
    close(fd);
    throw PlatformError(what);
  };
  struct stat st {};
  // Checked on the open descriptor, so the file examined is the file read, even if the name is
  // given to another one meanwhile. The message is built before fail closes the descriptor, while
  // errno still holds the cause.
  if (fstat(fd, &st) != 0) fail("cannot read " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail("refused " + path + ": it is not a regular file");
  RegularFile file{"", Owner{st.st_uid, st.st_gid}, static_cast<mode_t>(st.st_mode & 07777)};
  // With 100 bytes in the file and a tail of 30, reading starts at offset 70, which may be in the
  // middle of a line. A file no longer than the tail is read whole.
  if (tail_bytes && static_cast<std::size_t>(st.st_size) > *tail_bytes &&
      lseek(fd, st.st_size - static_cast<off_t>(*tail_bytes), SEEK_SET) < 0) {
    fail("cannot read " + path + ": " + std::strerror(errno));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    file.text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return file;
}

std::map<std::string, std::string> read_node_files(const std::string& dir, bool with_standby_signal) {
  std::map<std::string, std::string> files;
  std::vector<std::string> names = kPgConfigFiles;
  if (with_standby_signal) names.push_back("standby.signal");
  for (const std::string& f : names) {
    // A missing file gets no entry in the map, while one that is a link or not a regular file
    // throws.
    if (auto file = read_regular_file(dir, f)) files[f] = file->text;
  }
  return files;
}

void save_node_files(const std::map<std::string, std::string>& files, const std::string& dir) {
  // No owner is passed, so the files belong to the account the process runs as. Files absent from
  // the map are left alone, and if one write throws, those before it are already replaced.
  for (const auto& [f, text] : files) write_file_atomic(dir + "/" + f, text, 0600);
}

}  // namespace ha::platform::local
