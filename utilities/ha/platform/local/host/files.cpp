/*
 * Wraps the POSIX file calls so that a failure surfaces as a PlatformError carrying the path and
 * the system's error text. Reads and writes go through loops that resume after a signal or a
 * partial transfer. write_private_file builds on the others: it takes a random name from
 * random_hex, fills a sibling file, and renames it over the target once its bytes are on disk.
 */
#include "utilities/ha/platform/local/host/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/fd.h"

namespace ha::platform::local {

namespace {

// Takes the error number as an argument, so a caller can pass errno as it was at the failed call,
// or a code of its own choosing.
[[noreturn]] void fail(const std::string& text, int error) { throw PlatformError(errno_message(text, error)); }

void write_all(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + path, errno);
    }
    // write may accept fewer bytes than asked; the view shrinks by what was taken until it is
    // empty.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string folder_of(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, and "." lets the temporary file and the folder flush work
  // in the current directory.
  return parent.empty() ? "." : parent;
}

}  // namespace

std::string errno_message(const std::string& text, int error) { return text + ": " + std::strerror(error); }

std::string read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot read " + path, errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read " + path, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// Gives two digits for each byte, so random_hex(8) is 16 characters long. getrandom may return
// fewer bytes than requested, hence the loop.
std::string random_hex(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::getrandom(bytes.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read the random source", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (unsigned char c : bytes) {
    // The high half of the byte comes first: 0x3f becomes "3f".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

void write_private_file(const std::string& path, std::string_view content) {
  const std::string folder = folder_of(path);
  const std::string base = std::filesystem::path(path).filename().string();
  if (base.empty()) throw PlatformError("cannot write " + path + ": not a file path");
  std::string temp;
  int raw = -1;
  // O_EXCL fails with EEXIST when the name is taken, and only then is another random name tried.
  // Other errors end the attempt at once.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    // The sibling lives in the target's own folder because rename replaces a file atomically only
    // within one file system.
    temp = folder + "/." + base + "." + random_hex(8) + ".tmp";
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) fail("cannot create a temporary file next to " + path, errno);
  }
  if (raw < 0) fail("cannot create a temporary file next to " + path, EEXIST);
  Fd fd(raw);
  try {
    // The umask may only narrow 0600; fchmod makes the mode exact.
    if (::fchmod(fd.get(), 0600) != 0) fail("cannot set the mode of " + temp, errno);
    write_all(fd.get(), content, temp);
    // The bytes must reach the disk before the rename; otherwise a crash could leave the new name
    // on an empty or partial file.
    if (::fsync(fd.get()) != 0) fail("cannot flush " + temp, errno);
    // release() hands the descriptor over first, so that an error from close is seen here and the
    // destructor does not close the same number again.
    if (::close(fd.release()) != 0) fail("cannot close " + temp, errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot replace " + path, errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  // The rename itself must survive a crash too.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new content is already in place, so a folder that cannot be opened or flushed does not
  // turn the write into a failure.
  if (dir.get() >= 0) ::fsync(dir.get());
}

void create_private_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail("cannot create " + path, errno);
  // The file exists from here on, empty; the descriptor is closed on return, and the caller opens
  // the path again to fill it.
  if (::fchmod(fd.get(), 0600) != 0) fail("cannot set the mode of " + path, errno);
}

// Walks the path from its root: "/a/b" tries "/", "/a", then "/a/b". Directories that exist
// already keep their mode, and the umask may narrow the mode of new ones.
void make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) throw PlatformError("cannot create a directory with an empty path");
  std::filesystem::path p(path);
  std::filesystem::path current;
  for (const auto& part : p) {
    current /= part;
    // A trailing slash yields an empty last part, which names no further directory.
    if (part.empty()) continue;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    int error = errno;
    struct stat st;
    // stat follows links, so a link to a directory counts as one. Trying mkdir first and looking
    // afterwards also copes with another process creating the directory in between.
    if (error == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    fail("cannot create directory " + current.string(), error == EEXIST ? ENOTDIR : error);
  }
}

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool remove_file_if_exists(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  // Tested after the attempt rather than before it, so a file that vanishes meanwhile is still
  // reported as nothing to remove.
  if (errno == ENOENT) return false;
  fail("cannot remove " + path, errno);
}

std::string file_stamp() {
  std::time_t now = std::time(nullptr);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", std::localtime(&now));
  return text;
}

// The time comes first, so names sort by second; the order of two made within the same second is
// random.
std::string unique_file_stamp() { return file_stamp() + "-" + random_hex(3); }

}  // namespace ha::platform::local
