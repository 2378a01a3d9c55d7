#include "utilities/ha/platform/local/broker/rabbitmqctl.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/broker/broker_state.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/files.h"

namespace ha::platform::local {

namespace {

constexpr std::size_t kMaxMessage = 400;

std::string one_line(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  if (out.size() > kMaxMessage) out = out.substr(0, kMaxMessage) + "...";
  return out;
}

// Strips the quotes Erlang puts around an atom that needs them.
std::string unquoted_atom(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  return text;
}

std::vector<std::string> texts_of(const Value& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

struct Account {
  uid_t uid;
  gid_t gid;
};

Account account_of(const std::string& name) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
    throw PlatformError("the broker account " + name + " does not exist");
  return {pw.pw_uid, pw.pw_gid};
}

void write_all(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PlatformError(errno_message("cannot write " + path, errno));
    done += static_cast<std::size_t>(n);
  }
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

}  // namespace

bool ClusterStatus::has(const std::string& node) const {
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

bool ClusterStatus::is_running(const std::string& node) const {
  return std::find(running.begin(), running.end(), node) != running.end();
}

Rabbitmqctl::Rabbitmqctl(const Settings& settings, Logging& logging) : settings_(settings), logging_(logging) {}

std::shared_ptr<spdlog::logger> Rabbitmqctl::logger() { return logging_.get("ha.platform.mq"); }

CommandResult Rabbitmqctl::run(const std::vector<std::string>& args, const CtlOptions& options) {
  const std::string home = options.home.value_or(settings_.RABBITMQ_HOME);
  Command command;
  command.argv = {settings_.RABBITMQCTL, "-q"};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.user = settings_.RABBITMQ_USER;
  // Erlang writes crash dumps into its working directory.
  command.cwd = home;
  command.env = {{"HOME", home}, {"RABBITMQ_CONF_ENV_FILE", settings_.RABBITMQ_CONF_ENV_FILE}};
  if (options.input) command.input = *options.input;
  logger()->debug("Running: {}", quote_command_line(command.argv));
  CommandResult r = run_command(command).result;
  if (r.code == 127 && ::access(settings_.RABBITMQCTL.c_str(), X_OK) != 0)
    throw PlatformError("cannot run the broker's tool " + settings_.RABBITMQCTL + ": " + one_line(r.err));
  if (r.code != 0) logger()->debug("rabbitmqctl gave code {}: {}", r.code, ctl_message(r));
  return r;
}

std::string Rabbitmqctl::checked(const std::vector<std::string>& args, const std::string& what,
                                 const CtlOptions& options) {
  CommandResult r = run(args, options);
  if (r.code != 0) throw PlatformError(what + ": " + ctl_message(r));
  return r.out;
}

std::string Rabbitmqctl::quick_node_answer(const std::string& node, const std::optional<std::string>& home) {
  if (!is_broker_node_name(node) || ::access(settings_.ERL_CALL.c_str(), X_OK) != 0) return "";
  Command command;
  command.argv = {settings_.ERL_CALL, "-n", node, "-timeout", "10", "-a", "erlang node []"};
  command.user = settings_.RABBITMQ_USER;
  command.cwd = home.value_or(settings_.RABBITMQ_HOME);
  command.env = {{"HOME", *command.cwd}};
  // The broker's own epmd, where its environment file moves it.
  if (std::string port = broker_env_value(settings_, "ERL_EPMD_PORT"); !port.empty())
    command.env.emplace_back("ERL_EPMD_PORT", port);
  command.time_limit = 15;
  logger()->debug("Running: {}", quote_command_line(command.argv));
  CommandResult r;
  try {
    r = run_command(command).result;
  } catch (const PlatformError& e) {
    logger()->debug("erl_call gave no answer: {}", e.what());
    return "";
  }
  if (r.code != 0) {
    logger()->debug("erl_call gave code {}: {}", r.code, one_line(r.err + r.out));
    return "";
  }
  const std::string answer = unquoted_atom(r.out);
  return is_broker_node_name(answer) ? answer : "";
}

bool Rabbitmqctl::node_answers() { return run({"-t", "10", "ping"}).code == 0; }

bool Rabbitmqctl::app_running() {
  CommandResult r = run({"-t", "10", "eval", "rabbit:is_running()."});
  return r.code == 0 && unquoted_atom(r.out) == "true";
}

std::string Rabbitmqctl::local_node_name() {
  const std::string configured = configured_node_name(settings_, short_host_name());
  if (quick_node_answer(configured) == configured) return configured;
  std::string name = unquoted_atom(checked({"-t", "10", "eval", "node()."}, "cannot reach the local broker"));
  if (!is_broker_node_name(name)) throw PlatformError("the local broker gave an unexpected node name: " + name);
  return name;
}

ClusterStatus Rabbitmqctl::cluster_status() {
  const std::string out = checked({"cluster_status", "--formatter", "json"}, "cannot read the broker cluster's status");
  Value doc;
  try {
    doc = Value::parse(out);
  } catch (const std::exception&) {
    throw PlatformError("the broker's cluster status is not JSON: " + one_line(out));
  }
  if (!doc.is_object()) throw PlatformError("the broker's cluster status is not a mapping: " + one_line(out));
  ClusterStatus status;
  for (const char* kind : {"disk_nodes", "ram_nodes"})
    if (doc.contains(kind))
      for (auto& node : texts_of(doc[kind])) status.nodes.push_back(node);
  if (doc.contains("running_nodes")) status.running = texts_of(doc["running_nodes"]);
  return status;
}

bool Rabbitmqctl::reset() {
  CommandResult r = run({"reset"});
  if (r.code == 0) return false;
  const std::string message = ctl_message(r);
  if (message.find("no_running_cluster_nodes") == std::string::npos)
    throw PlatformError("cannot reset the local broker: " + message);
  logger()->warn("No other member of the broker cluster is online to be told; resetting this node on its own");
  checked({"force_reset"}, "cannot reset the local broker");
  return true;
}

std::string ctl_message(const CommandResult& result) {
  // rabbitmqctl puts log lines of the node before its own "Error:" line.
  std::string text = result.err;
  auto error = text.find("Error:");
  if (error != std::string::npos) text = text.substr(error + 6);
  std::string line = one_line(text);
  if (line.empty()) line = one_line(result.out);
  if (line.empty()) line = "rabbitmqctl gave code " + std::to_string(result.code);
  return line;
}

bool is_broker_node_name(const std::string& name) {
  auto at = name.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == name.size() || name.size() > 255) return false;
  if (name.find('@', at + 1) != std::string::npos) return false;
  if (name.front() == '-' || name.front() == '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (i != at && !is_name_char(name[i])) return false;
  return true;
}

bool is_erlang_cookie(const std::string& cookie) {
  if (cookie.empty() || cookie.size() > 255) return false;
  return std::all_of(cookie.begin(), cookie.end(), [](char c) { return c > ' ' && c < 127; });
}

std::string erlang_cookie_path(const Settings& settings) { return settings.RABBITMQ_HOME + "/.erlang.cookie"; }

std::string read_erlang_cookie(const Settings& settings) {
  // The broker's account controls its home: a link or a hard link there
  // must not make root copy another file into the node's configuration.
  const std::string path = erlang_cookie_path(settings);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return "";
  if (fd < 0 && errno == ELOOP) throw PlatformError("the Erlang cookie " + path + " is a link; refusing to read it");
  if (fd < 0) throw PlatformError(errno_message("cannot read the Erlang cookie " + path, errno));
  std::string text;
  try {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw PlatformError(errno_message("cannot read the Erlang cookie " + path, errno));
    if (!S_ISREG(st.st_mode)) throw PlatformError("the Erlang cookie " + path + " is not a regular file");
    if (st.st_uid != account_of(settings.RABBITMQ_USER).uid)
      throw PlatformError("the Erlang cookie " + path + " does not belong to " + settings.RABBITMQ_USER);
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw PlatformError(errno_message("cannot read the Erlang cookie " + path, errno));
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > 4096) throw PlatformError("the Erlang cookie " + path + " is too long for a cookie");
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

void write_erlang_cookie(const Settings& settings, const std::string& cookie) {
  if (!is_erlang_cookie(cookie)) throw PlatformError("the Erlang cookie must be printable text without blanks");
  const Account owner = account_of(settings.RABBITMQ_USER);
  const std::string path = erlang_cookie_path(settings);
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) throw PlatformError(errno_message("cannot write the Erlang cookie in " + settings.RABBITMQ_HOME, errno));
  try {
    if (::fchmod(fd, 0400) != 0 || ::fchown(fd, owner.uid, owner.gid) != 0)
      throw PlatformError(errno_message("cannot set the owner of the Erlang cookie", errno));
    write_all(fd, cookie, temp);
    if (::fsync(fd) != 0) throw PlatformError(errno_message("cannot write the Erlang cookie", errno));
    if (::close(fd) != 0) {
      fd = -1;
      throw PlatformError(errno_message("cannot write the Erlang cookie", errno));
    }
    fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0)
      throw PlatformError(errno_message("cannot replace the Erlang cookie " + path, errno));
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
}

PrivateCookieHome::PrivateCookieHome(const Settings& settings, const std::string& cookie) {
  if (!is_erlang_cookie(cookie)) throw PlatformError("the Erlang cookie must be printable text without blanks");
  const Account owner = account_of(settings.RABBITMQ_USER);
  std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-mq-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw PlatformError(errno_message("cannot make a folder for rabbitmqctl", errno));
  path_ = pattern;
  try {
    const std::string file = path_ + "/.erlang.cookie";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (fd < 0) throw PlatformError(errno_message("cannot write " + file, errno));
    try {
      if (::fchown(fd, owner.uid, owner.gid) != 0)
        throw PlatformError(errno_message("cannot give away " + file, errno));
      write_all(fd, cookie, file);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    if (::chown(path_.c_str(), owner.uid, owner.gid) != 0)
      throw PlatformError(errno_message("cannot give away " + path_, errno));
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    throw;
  }
}

PrivateCookieHome::~PrivateCookieHome() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace ha::platform::local
