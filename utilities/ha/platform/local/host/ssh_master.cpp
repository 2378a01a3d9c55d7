#include "utilities/ha/platform/local/host/ssh_master.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>

#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/files.h"
#include "utilities/ha/platform/local/host/ssh_client.h"

namespace ha::platform::local {

namespace {

// Long enough to bridge the gaps between a join's reads (a base backup sits
// between the first ones and the last), short enough that a master left by
// a process that could not close it goes soon.
constexpr const char* kPersist = "ControlPersist=30";

struct Sharing {
  std::mutex mutex;
  std::string dir;
  std::optional<bool> usable;  // checked at the first run that would share
  pid_t pid = 0;
  // One socket per target, numbered in the order first used.
  std::map<std::string, std::string> sockets;
  std::function<std::shared_ptr<spdlog::logger>()> logger;
};

// Never destroyed: the platform that closes the connections may itself be
// destroyed among the statics at exit, after this one would be.
Sharing& sharing() {
  static Sharing* s = new Sharing;
  return *s;
}

// A socket's path must fit a Unix socket address, with the suffix ssh adds
// while it creates it.
constexpr std::size_t kLongestDir = 60;

bool private_dir(const std::string& dir) {
  if (!is_plain_absolute_path(dir) || dir.size() > kLongestDir) return false;
  try {
    make_dirs(dir, 0700);
  } catch (const std::exception&) {
    return false;
  }
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string target_key(const SshTarget& t) {
  // Parts cannot hold a newline (validate_target), so the key is unambiguous.
  return t.host + "\n" + t.user + "\n" + t.key_file + "\n" + t.known_hosts;
}

}  // namespace

void share_ssh_connections_in(const std::string& control_dir) {
  Sharing& s = sharing();
  std::lock_guard lock(s.mutex);
  s.dir = control_dir;
  s.usable.reset();
  s.sockets.clear();
}

std::vector<std::string> shared_connection_options(const SshTarget& target) {
  Sharing& s = sharing();
  std::lock_guard lock(s.mutex);
  if (!s.usable) s.usable = !s.dir.empty() && private_dir(s.dir);
  if (!*s.usable) return {};
  // A forked child has connections of its own to make.
  if (s.pid != ::getpid()) {
    s.pid = ::getpid();
    s.sockets.clear();
  }
  auto [it, fresh] = s.sockets.try_emplace(target_key(target));
  if (fresh) it->second = s.dir + "/" + std::to_string(s.pid) + "-" + std::to_string(s.sockets.size());
  return {"-o", "ControlMaster=auto", "-o", "ControlPath=" + it->second, "-o", kPersist};
}

void log_ssh_runs_to(std::function<std::shared_ptr<spdlog::logger>()> logger) {
  Sharing& s = sharing();
  std::lock_guard lock(s.mutex);
  s.logger = std::move(logger);
}

void log_ssh_run(const SshTarget& target, const std::vector<std::string>& remote_words) {
  std::function<std::shared_ptr<spdlog::logger>()> logger;
  {
    Sharing& s = sharing();
    std::lock_guard lock(s.mutex);
    logger = s.logger;
  }
  if (logger) logger()->debug("Running on {} over SSH: {}", target.host, quote_command_line(remote_words));
}

void close_shared_ssh_connections() {
  Sharing& s = sharing();
  std::map<std::string, std::string> sockets;
  {
    std::lock_guard lock(s.mutex);
    s.logger = nullptr;
    if (s.pid != ::getpid()) return;
    sockets.swap(s.sockets);
  }
  for (const auto& [key, socket] : sockets) {
    struct stat st;
    if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // The host is only the name ssh needs; the socket decides the connection.
    Command c;
    c.argv = {"ssh", "-o", "ControlPath=" + socket, "-O", "exit", "--", key.substr(0, key.find('\n'))};
    run_command(c);
  }
}

}  // namespace ha::platform::local
