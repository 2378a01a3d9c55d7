#include "utilities/ha/platform/local/host/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/files.h"

extern char** environ;

namespace ha::platform::local {

namespace {

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What the child reports through its report pipe before it dies: the step
// that failed and errno. Nothing arrives when execve succeeds (close-on-exec).
enum Stage : int { kStageAccount = 1, kStageCwd = 2, kStageExec = 3 };
struct Report {
  int stage;
  int error;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Keeps our descriptors away from 0-2, so that the child's dup2 onto its
// standard descriptors never overwrites one it still needs.
Fd high(int fd, const char* what) {
  if (fd < 0) throw PlatformError(errno_message(std::string("cannot create ") + what, errno));
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  ::close(fd);
  if (moved < 0) throw PlatformError(errno_message(std::string("cannot create ") + what, error));
  return Fd(moved);
}

struct PipePair {
  Fd read, write;
};

PipePair make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw PlatformError(errno_message("cannot create a pipe", errno));
  PipePair p;
  p.read = high(fds[0], "a pipe");
  p.write = high(fds[1], "a pipe");
  return p;
}

struct Account {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  std::string home;
};

Account lookup_account(const std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int rc = ::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found) throw PlatformError("cannot run as " + name + ": no such account");
  Account a{pw.pw_uid, pw.pw_gid, {}, pw.pw_dir ? pw.pw_dir : "/"};
  int count = 32;
  a.groups.resize(count);
  while (::getgrouplist(name.c_str(), pw.pw_gid, a.groups.data(), &count) < 0) a.groups.resize(count + 16);
  a.groups.resize(count);
  return a;
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Everything the child needs, made before fork: between fork and exec only
// async-signal-safe calls run, since other threads may hold allocator locks.
struct Prepared {
  std::string program;
  std::vector<std::string> arg_storage, env_storage;
  std::vector<char*> argv, envp;
  std::optional<Account> account;
  std::string cwd;
  bool cwd_may_fall_back = false;  // an account's missing home gives "/", as runuser does
};

std::string lookup_env(const std::vector<std::pair<std::string, std::string>>& env, const std::string& name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (it->first == name) return it->second;
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::optional<std::string> find_program(const std::string& name, const std::string& path_variable) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = path_variable.empty() ? kDefaultPath : path_variable;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// What a program run as another account takes from our environment: where
// to find programs and the locale. The rest of root's environment (its
// settings, credentials of tools, library paths) is no business of another
// account; what a call means to give, it passes in `env`.
bool passes_to_other_account(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return name == "PATH" || name == "LANG" || name == "LANGUAGE" || name.substr(0, 3) == "LC_";
}

Prepared prepare(const Command& c) {
  if (c.argv.empty() || c.argv.front().empty()) throw PlatformError("cannot run an empty command");
  Prepared p;
  if (c.user) p.account = lookup_account(*c.user);

  std::vector<std::pair<std::string, std::string>> overrides;
  if (p.account) {
    overrides.emplace_back("HOME", p.account->home);
    overrides.emplace_back("USER", *c.user);
    overrides.emplace_back("LOGNAME", *c.user);
  }
  for (const auto& kv : c.env) {
    if (kv.first.empty() || kv.first.find('=') != std::string::npos)
      throw PlatformError("bad environment variable name for " + c.argv.front());
    overrides.push_back(kv);
  }
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    for (const auto& kv : overrides)
      if (kv.first == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!overridden(*e) && (!p.account || passes_to_other_account(*e))) p.env_storage.emplace_back(*e);
  if (p.account && !overridden("PATH") && !std::getenv("PATH"))
    p.env_storage.push_back(std::string("PATH=") + kDefaultPath);
  // Later overrides win over earlier ones for the same name.
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < overrides.size(); ++j) later = later || overrides[j].first == overrides[i].first;
    if (!later) p.env_storage.push_back(overrides[i].first + "=" + overrides[i].second);
  }

  p.arg_storage = c.argv;
  for (auto& a : p.arg_storage) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_storage) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);

  std::vector<std::pair<std::string, std::string>> path_env = overrides;
  auto program = find_program(c.argv.front(), lookup_env(path_env, "PATH"));
  p.program = program ? *program : "";
  if (c.cwd)
    p.cwd = *c.cwd;
  else if (p.account) {
    p.cwd = p.account->home.empty() ? "/" : p.account->home;
    p.cwd_may_fall_back = true;
  }
  return p;
}

void close_from(int first, int last) {
  if (first > last) return;
  if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (long fd = first; fd <= last && fd < max; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void report_and_die(int report_fd, int stage) {
  Report r{stage, errno};
  ssize_t ignored = ::write(report_fd, &r, sizeof r);
  (void)ignored;
  ::_exit(127);
}

// In the child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const Prepared& p, int in_fd, int out_fd, int err_fd, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGXFSZ}) ::sigaction(sig, &dfl, nullptr);

  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) report_and_die(report_fd, kStageExec);
  close_from(3, report_fd - 1);
  close_from(report_fd + 1, INT_MAX);

  if (p.account) {
    if (::setgroups(p.account->groups.size(), p.account->groups.data()) != 0 || ::setgid(p.account->gid) != 0 ||
        ::setuid(p.account->uid) != 0)
      report_and_die(report_fd, kStageAccount);
  }
  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0 && !(p.cwd_may_fall_back && ::chdir("/") == 0))
    report_and_die(report_fd, kStageCwd);
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  report_and_die(report_fd, kStageExec);
}

std::string failure_text(const Command& c, const Report& r) {
  const std::string& name = c.argv.front();
  switch (r.stage) {
    case kStageAccount:
      return errno_message("cannot run " + name + " as " + c.user.value_or("?"), r.error);
    case kStageCwd:
      return errno_message("cannot run " + name + " in " + c.cwd.value_or("the account's home"), r.error);
    default:
      return errno_message("cannot run " + name, r.error);
  }
}

// Reads the child's report until every writer has exec'd or exited.
std::optional<Report> read_report(int fd) {
  Report r{};
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof r) break;
  }
  if (got == sizeof r) return r;
  return std::nullopt;
}

int code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw PlatformError(errno_message("cannot wait for a command", errno));
  }
  return code_of(status);
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll (at least 0).
int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// The child's code once it ended, or nothing when `deadline` passed first.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  // A program that closed its output is mostly gone already: look again
  // soon, then less often.
  int pause = 1;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return code_of(status);
    if (done < 0 && errno != EINTR) throw PlatformError(errno_message("cannot wait for a command", errno));
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(millis_until(deadline), 1, pause)));
    pause = std::min(pause * 2, 50);
  }
}

// Ends a child that overran its time limit: SIGTERM, a few seconds to
// leave, then SIGKILL; reaped either way.
void end_overrun(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (wait_until(pid, Clock::now() + std::chrono::seconds(5))) return;
  ::kill(pid, SIGKILL);
  wait_for(pid);
}

std::string limit_text(double seconds) {
  std::string text = fmt::format("{:g}", seconds);
  return text + (text == "1" ? " second" : " seconds");
}

[[noreturn]] void throw_timed_out(const Command& c, double limit) {
  std::string line = quote_command_line(c.argv);
  // Long lines (ssh and its options) keep their end: the program that hung.
  if (line.size() > 400) line = line.substr(0, 200) + " ... " + line.substr(line.size() - 190);
  throw CommandTimedOut("the command " + line + " did not finish within " + limit_text(limit) + " and was ended");
}

Fd open_dev_null(int flags) { return high(::open("/dev/null", flags | O_CLOEXEC), "/dev/null"); }

// Blocks SIGPIPE for this thread while writing to a child's input, so that a
// child that stops reading gives EPIPE instead of killing the process.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      struct timespec zero {};
      ::sigtimedwait(&set, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

Fd open_output_file(const std::string& path) {
  return high(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600), path.c_str());
}

RunResult run_blocking(const Command& c, const Prepared& p) {
  RunResult out;
  const double limit = c.time_limit.value_or(command_time_limit());
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  PipePair report = make_pipe();
  PipePair so, se;
  Fd sink;
  if (c.output_file) {
    sink = open_output_file(*c.output_file);
  } else {
    so = make_pipe();
    se = make_pipe();
  }
  const int child_out = c.output_file ? sink.get() : so.write.get();
  const int child_err = c.output_file ? sink.get() : se.write.get();
  PipePair in;
  Fd null_in;
  if (c.input)
    in = make_pipe();
  else
    null_in = open_dev_null(O_RDONLY);
  const int child_in = c.input ? in.read.get() : null_in.get();

  SigpipeBlock block;
  pid_t pid = ::fork();
  if (pid < 0) throw PlatformError(errno_message("cannot start " + c.argv.front(), errno));
  if (pid == 0) exec_child(p, child_in, child_out, child_err, report.write.get());

  sink.reset();
  report.write.reset();
  so.write.reset();
  se.write.reset();
  in.read.reset();
  null_in.reset();
  auto failed = read_report(report.read.get());

  std::string_view pending = c.input ? std::string_view(*c.input) : std::string_view();
  if (in.write.get() >= 0) {
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
    if (pending.empty() || failed) in.write.reset();
  }
  char buffer[65536];
  bool overran = false;
  for (;;) {
    struct pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (so.read.get() >= 0) fds[out_i = n++] = {so.read.get(), POLLIN, 0};
    if (se.read.get() >= 0) fds[err_i = n++] = {se.read.get(), POLLIN, 0};
    if (in.write.get() >= 0) fds[in_i = n++] = {in.write.get(), POLLOUT, 0};
    if (n == 0) break;
    const int ready = ::poll(fds, n, millis_until(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw PlatformError(errno_message("cannot read the output of " + c.argv.front(), errno));
    }
    if (ready == 0 && Clock::now() >= deadline) {
      overran = true;
      break;
    }
    auto drain = [&](int i, Fd& fd, std::string& sink) {
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got > 0)
        sink.append(buffer, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR)
        fd.reset();
    };
    drain(out_i, so.read, out.result.out);
    drain(err_i, se.read, out.result.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(in.write.get(), pending.data(), pending.size());
      if (put > 0) pending.remove_prefix(static_cast<std::size_t>(put));
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || pending.empty()) in.write.reset();
    }
  }
  // The program itself must end within the same limit (one whose output
  // goes to a file gave no pipes to watch).
  std::optional<int> code = overran ? std::nullopt : wait_until(pid, deadline);
  if (!code) {
    end_overrun(pid);
    throw_timed_out(c, limit);
  }
  out.result.code = *code;
  if (failed) {
    out.result.code = 127;
    out.result.err += failure_text(c, *failed);
  }
  return out;
}

RunResult run_detached(const Command& c, const Prepared& p) {
  if (c.input) throw PlatformError("a detached command cannot be given input: " + c.argv.front());
  RunResult out;
  PipePair report = make_pipe();
  PipePair pid_pipe = make_pipe();
  Fd null_in = open_dev_null(O_RDONLY);
  Fd sink;
  if (c.output_file)
    sink = open_output_file(*c.output_file);
  else
    sink = open_dev_null(O_WRONLY);

  pid_t middle = ::fork();
  if (middle < 0) throw PlatformError(errno_message("cannot start " + c.argv.front(), errno));
  if (middle == 0) {
    // The middle process only forks the program and leaves at once, so the
    // program is adopted by init and never becomes our zombie.
    pid_t program = ::fork();
    if (program == 0) {
      ::setsid();
      exec_child(p, null_in.get(), sink.get(), sink.get(), report.write.get());
    }
    ssize_t ignored = ::write(pid_pipe.write.get(), &program, sizeof program);
    (void)ignored;
    ::_exit(program < 0 ? 1 : 0);
  }
  report.write.reset();
  pid_pipe.write.reset();
  null_in.reset();
  sink.reset();
  int middle_code = wait_for(middle);
  pid_t program = -1;
  if (::read(pid_pipe.read.get(), &program, sizeof program) != static_cast<ssize_t>(sizeof program)) program = -1;
  auto failed = read_report(report.read.get());
  if (middle_code != 0 || program <= 0) {
    out.result.code = 127;
    out.result.err = "cannot start " + c.argv.front() + ": fork failed";
  } else if (failed) {
    out.result.code = 127;
    out.result.err = failure_text(c, *failed);
  }
  out.pid = program;
  return out;
}

std::atomic<double> ordinary_limit{kDefaultCommandTimeout};
std::atomic<double> long_limit{kDefaultLongCommandTimeout};
thread_local double time_cap = 0;  // 0: none

}  // namespace

CommandTimeCap::CommandTimeCap(double seconds) : previous_(time_cap) {
  time_cap = time_cap > 0 ? std::min(time_cap, seconds) : seconds;
}
CommandTimeCap::~CommandTimeCap() { time_cap = previous_; }

void set_command_time_limits(double ordinary, double long_running) {
  ordinary_limit = ordinary;
  long_limit = long_running;
}

double command_time_limit() {
  const double ordinary = ordinary_limit;
  return time_cap > 0 ? std::min(time_cap, ordinary) : ordinary;
}
double long_command_time_limit() { return long_limit; }

RunResult run_command(const Command& command) {
  Prepared p = prepare(command);
  if (p.program.empty()) {
    RunResult r;
    r.result.code = 127;
    r.result.err = "cannot run " + command.argv.front() + ": command not found";
    return r;
  }
  return command.detach ? run_detached(command, p) : run_blocking(command, p);
}

std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  for (std::size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (blank(ch)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (ch == '\'') {
      std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) throw PlatformError("unterminated quote in command line: " + line);
      word.append(line, i + 1, end - i - 1);
      i = end;
    } else if (ch == '"') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= line.size()) throw PlatformError("unterminated quote in command line: " + line);
        if (line[j] == '"') break;
        if (line[j] == '\\' && j + 1 < line.size() && std::strchr("$`\"\\\n", line[j + 1])) {
          if (line[j + 1] != '\n') word.push_back(line[j + 1]);
          ++j;
        } else {
          word.push_back(line[j]);
        }
      }
      i = j;
    } else if (ch == '\\') {
      if (i + 1 >= line.size()) throw PlatformError("command line ends in a backslash: " + line);
      if (line[i + 1] != '\n') word.push_back(line[i + 1]);
      ++i;
    } else {
      word.push_back(ch);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string quote_command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out.push_back(' ');
    out += shell_quote(a);
  }
  return out;
}

}  // namespace ha::platform::local
