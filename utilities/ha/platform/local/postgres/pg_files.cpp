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
  if (getpwnam_r(account.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    throw PlatformError("the account " + account + " does not exist on this node");
  }
  return Owner{pw.pw_uid, pw.pw_gid};
}

std::string parent_dir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void write_file_atomic(const std::string& path, const std::string& content, mode_t mode,
                       const std::optional<Owner>& owner) {
  std::string tmpl = parent_dir(path) + "/.ha_tmp_XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) throw PlatformError("cannot write " + path + ": " + std::strerror(errno));
  auto fail = [&](const char* what) {
    int err = errno;
    close(fd);
    unlink(name.data());
    throw PlatformError("cannot write " + path + " (" + what + "): " + std::strerror(err));
  };
  if (fchmod(fd, mode) != 0) fail("mode");
  if (owner && fchown(fd, owner->uid, owner->gid) != 0) fail("owner");
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) fail("flush");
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

}  // namespace ha::platform::local
