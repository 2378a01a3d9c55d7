/*
 * Runs services without systemd: supervised ones as detached processes it starts and signals
 * itself, the others through their configured start, stop and status commands or their pid file.
 * Start, stop and restart take a file lock per service, so threads and processes working on the
 * same one take turns; start_locked and stop_locked expect that lock to be held. A supervised
 * process is known by its pid together with its kernel start time, both saved in the state
 * directory, so a reused pid is not taken for the service. Whether a service is enabled is the
 * presence of a marker file there.
 */
#include "utilities/ha/platform/local/services/supervisor.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/files.h"

namespace ha::platform::local {

namespace {

using Clock = std::chrono::steady_clock;

// Owns the descriptor that lock() returns. Copying is ruled out because a second close could hit
// an unrelated descriptor that had been given the same number.
class LockGuard {
 public:
  explicit LockGuard(int fd) : fd_(fd) {}
  ~LockGuard() { ::close(fd_); }  // closing the descriptor releases the lock
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  int fd_;
};

std::string trimmed(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// A missing file counts as empty, so for a log not yet created the later read begins at its start.
off_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// What the log gained since `offset`, at most its last 2000 bytes.
std::string log_since(const std::string& path, off_t offset) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const PlatformError&) {
    return "";
  }
  // With an offset of 500, a log of 800 bytes yields the last 300. A log of 200 bytes has been cut
  // or replaced since, so all of it is kept.
  if (offset > 0 && static_cast<std::size_t>(offset) <= text.size()) text.erase(0, static_cast<std::size_t>(offset));
  if (text.size() > 2000) text.erase(0, text.size() - 2000);
  return trimmed(text);
}

// The boot time of the machine, in seconds since the epoch; 0 when unknown.
double boot_time() {
  std::string stat;
  try {
    stat = read_file("/proc/stat");
  } catch (const PlatformError&) {
    return 0;
  }
  // The leading newline ties the match to the start of a line; 7 is the length of the text
  // searched for, so parsing begins at the number.
  auto at = stat.find("\nbtime ");
  return at == std::string::npos ? 0 : std::strtod(stat.c_str() + at + 7, nullptr);
}

uid_t account_uid(const std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown account gives a return value of 0 with found left null, hence both tests. The
  // strings of pw live in the buffer, but only the number leaves this function.
  if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
    throw PlatformError("no such account: " + name);
  return pw.pw_uid;
}

// Whether the process a service's own pid file names is still that service.
// A pid outlives its process in the file and is handed to the next process
// the kernel starts; a process that started after the file was last written,
// or runs as another account than the service, is not the service.
bool is_pid_file_process(const ServiceSpec& spec, pid_t pid) {
  const unsigned long long ticks = process_start_time(pid);
  if (ticks == 0) return false;
  struct stat file, proc;
  if (::stat(spec.pid_file.c_str(), &file) != 0) return false;
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &proc) != 0) return false;
  // A service without an account of its own is expected to run as the account of this process.
  if (proc.st_uid != (spec.user ? account_uid(*spec.user) : ::geteuid())) return false;
  const double boot = boot_time();
  if (boot <= 0) return true;  // no boot time to compare with: the account check has to do
  // The kernel counts the start in clock ticks since boot. With boot at 1000, 5000 ticks and 100
  // ticks a second, the process started at 1050: a pid file written at 1049 is accepted (1050 <=
  // 1051), one written at 1040 is not (1050 > 1042).
  const double started = boot + static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double written = static_cast<double>(file.st_mtim.tv_sec) + file.st_mtim.tv_nsec / 1e9;
  // The boot time has whole seconds only.
  return started <= written + 2;
}

}  // namespace

namespace {

struct ProcessStat {
  char state = 0;
  unsigned long long start = 0;  // 0: no such process, or a zombie
};

// A zombie is reported as no process. It keeps its /proc entry until its parent collects it, and a
// stop would otherwise wait its full time for a service that has already ended.
ProcessStat process_stat(pid_t pid) {
  if (pid <= 0) return {};
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const PlatformError&) {
    return {};
  }
  // The command name may hold blanks and parentheses; the fields follow the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  std::vector<std::string> f;
  while (fields >> field) f.push_back(field);
  // f[0] is field 3 (state), f[19] field 22 (start time).
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return {};
  return {f[0][0], std::stoull(f[19])};
}

}  // namespace

unsigned long long process_start_time(pid_t pid) { return process_stat(pid).start; }

Supervisor::Supervisor(ServiceTable table, std::string state_dir, std::string log_dir, double stop_timeout,
                       Logging& logging)
    : table_(std::move(table)),
      state_dir_(std::move(state_dir)),
      log_dir_(std::move(log_dir)),
      stop_timeout_(stop_timeout),
      logging_(logging) {}

std::shared_ptr<spdlog::logger> Supervisor::logger() { return logging_.get("ha.platform.services"); }

// Throws for a name outside the table. Public methods call this before they build a path from the
// name, so only table keys become part of file names.
const ServiceSpec& Supervisor::spec(const std::string& name) const {
  auto it = table_.find(name);
  if (it == table_.end()) throw PlatformError("unknown service " + name);
  return it->second;
}

std::string Supervisor::state_file(const std::string& name, const char* suffix) const {
  return state_dir_ + "/" + name + suffix;
}

std::string Supervisor::log_file(const std::string& name) const { return log_dir_ + "/" + name + ".log"; }

// Blocks until the lock is free and returns a descriptor the caller must close, which LockGuard
// does. Each call opens the file anew, so the lock also holds between threads of one process, and
// a second call by the holder would block forever.
int Supervisor::lock(const std::string& name) {
  make_dirs(state_dir_, 0700);
  const std::string path = state_file(name, ".lock");
  // O_CLOEXEC keeps the descriptor out of programs started under the lock; a service that
  // inherited it would hold the lock for as long as it ran. O_NOFOLLOW refuses a symbolic link in
  // place of the lock file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw PlatformError(errno_message("cannot lock service " + name, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal may interrupt the wait, which is then simply resumed. For other errors errno is
    // copied first, because close may change it.
    if (errno != EINTR) {
      int error = errno;
      ::close(fd);
      throw PlatformError(errno_message("cannot lock service " + name, error));
    }
  }
  return fd;
}

pid_t Supervisor::supervised_pid(const ServiceSpec& spec) {
  const std::string path = state_file(spec.name, ".pid");
  if (!entry_exists(path)) return -1;
  std::istringstream in(read_file(path));
  long long pid = 0;
  unsigned long long start = 0;
  // The file holds the pid and the start time, as in "1234 567890". If pid 1234 now has another
  // start time, or none, the service has ended and the result is -1.
  if (!(in >> pid >> start) || pid <= 0) return -1;
  return process_start_time(static_cast<pid_t>(pid)) == start ? static_cast<pid_t>(pid) : -1;
}

// Three sources, in this order: our own record for a supervised service, else the exit code of the
// status command (0 means running), else the pid file the service writes itself.
bool Supervisor::running(const ServiceSpec& spec) {
  if (spec.supervised()) return supervised_pid(spec) > 0;
  if (!spec.status.empty()) {
    Command c{.argv = spec.status, .env = spec.env, .user = spec.user, .cwd = spec.cwd};
    return run_command(c).result.code == 0;
  }
  if (!entry_exists(spec.pid_file)) return false;
  std::istringstream in(read_file(spec.pid_file));
  long long pid = 0;
  // The upper bound keeps the cast to pid_t from turning an oversized number into some other pid.
  if (!(in >> pid) || pid <= 0 || pid > INT_MAX) return false;
  if (is_pid_file_process(spec, static_cast<pid_t>(pid))) return true;
  // Logged only when a live process holds the pid; a leftover file naming a dead one is the
  // ordinary stopped case.
  if (process_start_time(static_cast<pid_t>(pid)) != 0)
    logger()->info("The pid file {} of service {} names process {}, which is not the service; taking it as stopped",
                   spec.pid_file, spec.name, pid);
  return false;
}

// Steps run in order and the first failure throws, so later steps are not attempted.
void Supervisor::run_steps(const ServiceSpec& spec, const std::vector<std::vector<std::string>>& steps,
                           const char* what) {
  make_dirs(log_dir_, 0750);
  const std::string log = log_file(spec.name);
  for (const auto& argv : steps) {
    // Measured anew for each step, so that an error message quotes the log output of the failing
    // step and not of those before it.
    off_t offset = file_size(log);
    Command c{.argv = argv, .env = spec.env, .user = spec.user, .cwd = spec.cwd, .output_file = log};
    logger()->debug("Running for the {} of service {}: {}", what, spec.name, quote_command_line(argv));
    RunResult r = run_command(c);
    if (r.result.code != 0) {
      std::string detail = trimmed(r.result.err);
      if (detail.empty()) detail = log_since(log, offset);
      throw PlatformError("cannot " + std::string(what) + " service " + spec.name + ": " + quote_command_line(argv) +
                          " failed with code " + std::to_string(r.result.code) + (detail.empty() ? "" : ": " + detail));
    }
  }
}

void Supervisor::start_locked(const ServiceSpec& spec) {
  if (running(spec)) {
    logger()->debug("Service {} is already running", spec.name);
    return;
  }
  // For a service that is not supervised, the start counts as done once every command has returned
  // 0; the grace time below does not apply.
  if (!spec.supervised()) {
    run_steps(spec, spec.start, "start");
    logger()->info("Started service {}", spec.name);
    return;
  }
  make_dirs(log_dir_, 0750);
  const std::string log = log_file(spec.name);
  off_t offset = file_size(log);
  Command c{.argv = spec.exec, .env = spec.env, .user = spec.user, .cwd = spec.cwd, .detach = true, .output_file = log};
  RunResult r = run_command(c);
  if (r.result.code != 0) throw PlatformError("cannot start service " + spec.name + ": " + trimmed(r.result.err));
  unsigned long long start = process_start_time(r.pid);
  // 0 means the program has already ended, and the check further down reports it. Saving the pid
  // before the grace time lets a later call find the service even if this process ends while
  // waiting.
  if (start != 0)
    write_private_file(state_file(spec.name, ".pid"), std::to_string(r.pid) + " " + std::to_string(start) + "\n");
  // A program that dies straight away (bad arguments, missing files) is a
  // failed start, not a running service. One that has come to wait (for
  // work, a timer, a connection) got through its start-up: no need to sit
  // out the rest of the grace time.
  auto until = Clock::now() + std::chrono::milliseconds(150);
  for (ProcessStat now = process_stat(r.pid);
       start != 0 && now.start == start && now.state != 'S' && Clock::now() < until; now = process_stat(r.pid))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The loop also ends when the process disappears, so the start time is compared once more. On
  // failure the pid file goes, leaving no record of a service that never ran properly.
  if (start == 0 || process_start_time(r.pid) != start) {
    remove_file_if_exists(state_file(spec.name, ".pid"));
    std::string detail = log_since(log, offset);
    throw PlatformError("service " + spec.name + " exited as soon as it started" +
                        (detail.empty() ? "; see " + log : ": " + detail));
  }
  logger()->info("Started service {} (pid {})", spec.name, r.pid);
}

void Supervisor::stop_locked(const ServiceSpec& spec) {
  if (!spec.supervised()) {
    if (!running(spec)) {
      logger()->debug("Service {} is not running", spec.name);
      return;
    }
    run_steps(spec, spec.stop, "stop");
    logger()->info("Stopped service {}", spec.name);
    return;
  }
  pid_t pid = supervised_pid(spec);
  if (pid <= 0) {
    // Clears a record whose process has ended or whose pid now belongs to another.
    remove_file_if_exists(state_file(spec.name, ".pid"));
    logger()->debug("Service {} is not running", spec.name);
    return;
  }
  const unsigned long long start = process_start_time(pid);
  // Comparing start times makes a pid that was handed to a new process count as gone too.
  auto gone = [&] { return process_start_time(pid) != start; };
  auto wait = [&](double seconds) {
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!gone() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asked once more, so a process that ended just as the time ran out still counts as stopped.
    return gone();
  };
  // The service leads its own session, so its group holds whatever it started.
  if (::kill(-pid, SIGTERM) != 0) ::kill(pid, SIGTERM);
  // SIGTERM gets stop_timeout_ seconds, then SIGKILL gets 5 more. If the process outlasts both,
  // the error leaves the pid file in place, so the service is still known to be running.
  if (!wait(stop_timeout_)) {
    logger()->warn("Service {} did not stop within {} seconds; killing it", spec.name, stop_timeout_);
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
    if (!wait(5)) throw PlatformError("cannot stop service " + spec.name + " (pid " + std::to_string(pid) + ")");
  }
  remove_file_if_exists(state_file(spec.name, ".pid"));
  logger()->info("Stopped service {}", spec.name);
}

void Supervisor::start(const std::string& name) {
  const ServiceSpec& s = spec(name);
  LockGuard guard(lock(name));
  start_locked(s);
}

void Supervisor::stop(const std::string& name) {
  const ServiceSpec& s = spec(name);
  LockGuard guard(lock(name));
  stop_locked(s);
}

// Both halves run under one lock, so no other start or stop can slip in between. Calling stop()
// and start() from here instead would block on the lock already held.
void Supervisor::restart(const std::string& name) {
  const ServiceSpec& s = spec(name);
  LockGuard guard(lock(name));
  stop_locked(s);
  start_locked(s);
}

void Supervisor::enable(const std::string& name) {
  // Called only for its error on an unknown name; enabling writes the marker and does not start
  // the service.
  spec(name);
  make_dirs(state_dir_, 0700);
  write_private_file(state_file(name, ".enabled"), "enabled\n");
  logger()->info("Enabled service {}", name);
}

void Supervisor::disable(const std::string& name) {
  spec(name);
  if (remove_file_if_exists(state_file(name, ".enabled"))) logger()->info("Disabled service {}", name);
}

// Takes no lock, so a caller need not sit out a long stop; the answer may fall in the middle of a
// start or stop under way.
bool Supervisor::is_running(const std::string& name) {
  const ServiceSpec& s = spec(name);
  return running(s);
}

bool Supervisor::is_enabled(const std::string& name) {
  spec(name);
  return entry_exists(state_file(name, ".enabled"));
}

// -1 stands both for a supervised service that is not running and for one whose process is not
// tracked here.
pid_t Supervisor::pid_of(const std::string& name) {
  const ServiceSpec& s = spec(name);
  return s.supervised() ? supervised_pid(s) : -1;
}

}  // namespace ha::platform::local
