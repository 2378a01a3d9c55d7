/*
 * Carries out a node's requests for commands, names, versions, files, flags and the firewall,
 * mostly by passing each to a helper. Both forms of execute_cmd end in run, which logs the command
 * and hands a nonzero exit code back in the result instead of raising it; validate_version sends
 * its ssh command the same way and turns that code into a PlatformError. The join flag file links
 * several methods: its mere presence marks a join as unfinished, and that decides how much
 * cleanup_backup_dir removes.
 */
#include "utilities/ha/platform/local/host/host.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/hostnames.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/files.h"
#include "utilities/ha/platform/local/host/firewall.h"
#include "utilities/ha/platform/local/host/join_backup.h"
#include "utilities/ha/platform/local/host/ssh_client.h"
#include "utilities/ha/platform/local/host/test_points.h"
#include "utilities/ha/platform/local/standins/standins.h"

namespace ha::platform::local {

namespace {

std::string trimmed(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r\n");
  // A blank text has to return here, since substr with a start of npos throws std::out_of_range.
  if (first == std::string::npos) return "";
  auto last = s.find_last_not_of(" \t\r\n");
  // For " 4.1\n" first is 1 and last is 3, so three characters are kept.
  return s.substr(first, last - first + 1);
}

// "/a/b//" becomes "/a/b", while "///" stops at "/", which lets assign_owner_perm recognise the
// root directory.
std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

LocalHost::LocalHost(const Settings& settings, Logging& logging, Console& console)
    : settings_(settings), logging_(logging), console_(console) {}

std::shared_ptr<spdlog::logger> LocalHost::logger() { return logging_.get("ha.platform.host"); }

CommandResult LocalHost::execute_cmd(const std::string& command_line, const ExecOptions& options) {
  std::vector<std::string> argv;
  if (options.use_shell.value_or(true))
    argv = {"/bin/sh", "-c", command_line};
  else
    argv = split_command_line(command_line);
  // Meant for the split form: the shell form has three words even when command_line is empty.
  if (argv.empty()) throw PlatformError("cannot run an empty command line");
  return run(argv, command_line, options);
}

CommandResult LocalHost::execute_cmd(const std::vector<std::string>& argv, const ExecOptions& options) {
  // The quoted text is for the log only; argv itself is what runs.
  return run(argv, quote_command_line(argv), options);
}

CommandResult LocalHost::run(const std::vector<std::string>& argv, const std::string& shown,
                             const ExecOptions& options) {
  Command command;
  command.argv = argv;
  // An unset is_blocking means waiting for the command.
  command.detach = !options.is_blocking.value_or(true);
  logger()->debug("Running{}: {}", command.detach ? " detached" : "", shown);
  RunResult run = run_command(command);
  if (run.result.code != 0) {
    auto level = options.ignore_failure.value_or(false) ? spdlog::level::debug : spdlog::level::err;
    std::string text = "Command failed with code " + std::to_string(run.result.code) + ": " + shown;
    if (!run.result.err.empty()) text += ": " + trimmed(run.result.err);
    // Passed as a ready string view, not as a format, so braces in the command or its error output
    // are logged as they are.
    logger()->log(level, spdlog::string_view_t(text));
  }
  return run.result;
}

CommandResult LocalHost::clear_api_cache() { return StandinApiCache(settings_, logging_).clear(); }
CommandResult LocalHost::clear_api_cache_with_retries(int retries) {
  return StandinApiCache(settings_, logging_).clear_with_retries(retries);
}

std::string LocalHost::get_ha_format_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The formatted time takes 19 characters and a terminating zero.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string LocalHost::get_fqdn() { return fqdn(); }

std::string fqdn() {
  // gethostname may leave a truncated name unterminated; the zeroed buffer and the length one
  // short of its size keep a zero at the end.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) throw PlatformError(errno_message("cannot read the host name", errno));
  std::string host = name;
  struct addrinfo hints {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  struct addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
    // The canonical name belongs to the address list, so it is copied before the list is freed.
    std::string canonical = found->ai_canonname ? found->ai_canonname : "";
    ::freeaddrinfo(found);
    // A name that does not resolve, or resolves to one without a dot, is no error: the plain host
    // name is returned.
    if (canonical.find('.') != std::string::npos) return canonical;
  }
  return host;
}

void LocalHost::validate_version(const Value& primary_server) {
  // The type is tested first, so the text is only looked at when the value is a string.
  if (!primary_server.is_string() || primary_server.get_ref<const std::string&>().empty())
    throw PlatformError("cannot check the version of the primary: no primary server name was given");
  const std::string host = primary_server.get<std::string>();
  if (!is_acceptable_host(host))
    throw PlatformError("cannot check the version of the primary: not a host name or address: " + host);
  // Both versions are trimmed, so a final newline in one file makes no difference. They are then
  // compared as text for equality, with no notion of older or newer.
  const std::string own = trimmed(read_file(settings_.VERSION_FILE));
  // The same ssh as every connection to another node: batch mode, strict host keys, words quoted.
  const std::vector<std::string> argv =
      ssh_argv(target_for_host(settings_, host), {"cat", "--", settings_.VERSION_FILE});
  // The failure is logged at debug only, because the exception below already carries the error
  // text.
  CommandResult r = execute_cmd(argv, {.ignore_failure = true});
  if (r.code != 0)
    throw PlatformError("cannot read the appliance version of the primary " + host + ": " + trimmed(r.err));
  const std::string theirs = trimmed(r.out);
  if (theirs != own)
    throw PlatformError("the primary " + host + " runs version " + theirs + " and this node version " + own +
                        "; a node joins only a primary of its own version");
  logger()->info("The primary {} runs version {}, as this node does", host, own);
}

void LocalHost::validate_hostnames(const std::vector<std::string>& hosts) {
  // Every refused host is gathered before raising, so the operator sees them all in one message.
  std::vector<std::string> refused = refused_hosts(hosts);
  if (refused.empty()) return;
  std::string list;
  for (const auto& h : refused) list += (list.empty() ? "" : ", ") + h;
  throw PlatformError("not a host name or address: " + list);
}

void LocalHost::sleep(double seconds) {
  // Written as a negated >= so that NaN is refused too; a test for seconds < 0 would let it
  // through. Zero passes.
  if (!(seconds >= 0)) throw PlatformError("cannot sleep a negative time");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Its end in the log, so that the time an operation spent waiting can be
  // told apart from the time it spent working.
  logger()->info("Waited {} seconds", seconds);
}

std::string LocalHost::uuid4_hex() {
  std::string hex = random_hex(16);
  // Version 4 in the 13th digit, the RFC 4122 variant in the 17th.
  hex[12] = '4';
  static constexpr char kVariant[] = "89ab";
  // The two low bits of the random digit pick the variant: 'e' is 14, 14 & 3 is 2, and the digit
  // becomes 'a'.
  hex[16] = kVariant[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
  return hex;
}

bool LocalHost::path_exists(const std::string& path) { return entry_exists(path); }

// stat follows links, so a link to a regular file counts as a file, and a dangling link gives
// false here although path_exists gives true.
bool LocalHost::is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool LocalHost::is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void LocalHost::make_dirs(const std::string& path) { local::make_dirs(path, 0700); }

void LocalHost::remove_file(const std::string& path) { remove_file_if_exists(path); }
void LocalHost::create_private_file(const std::string& path) { local::create_private_file(path); }

void LocalHost::assign_owner_perm(const std::string& path) {
  // With a trailing slash, open would follow a link to a directory in spite of O_NOFOLLOW.
  const std::string target = strip_trailing_slashes(path);
  if (target.empty() || target == "/") throw PlatformError("refusing to change the owner of " + path);
  // Type, owner and mode are all handled through this one descriptor, so they concern the same
  // object even if the path is renamed meanwhile.
  int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw PlatformError(errno_message("cannot set the owner and permissions of " + path, errno));
  struct stat st;
  int rc = ::fstat(fd, &st);
  // Each step runs only if the one before succeeded, so rc and errno describe the first failure.
  if (rc == 0) rc = ::fchown(fd, ::geteuid(), ::getegid());
  if (rc == 0) rc = ::fchmod(fd, S_ISDIR(st.st_mode) ? 0700 : 0600);
  // Saved before close, which may overwrite errno.
  int error = errno;
  ::close(fd);
  if (rc != 0) throw PlatformError(errno_message("cannot set the owner and permissions of " + path, error));
}

// The order of calls matters: run before remove_joincluster_flagfile, this still finds the flag
// and leaves the older backups in place.
void LocalHost::cleanup_backup_dir() {
  // A join that finished needs no older backup any more; a rolled-back one
  // (its flag still there) only used up its own.
  const bool join_finished = !path_exists(settings_.JOIN_FLAG_FILE);
  remove_join_backups({settings_.JOIN_BACKUP_DIR, settings_.PG_DATA_DIR}, join_finished, *logger());
}

void LocalHost::create_joincluster_flagfile() {
  auto folder = std::filesystem::path(settings_.JOIN_FLAG_FILE).parent_path().string();
  // A bare file name has no parent part, and then there is no folder to make.
  if (!folder.empty()) local::make_dirs(folder, 0700);
  // The text is for a human reader; the methods here only test whether the file exists.
  write_private_file(settings_.JOIN_FLAG_FILE, "join started at " + get_ha_format_timestamp() + "\n");
  ZELVO_TEST_POINT("join-flag-created");
}

void LocalHost::remove_joincluster_flagfile() { remove_file_if_exists(settings_.JOIN_FLAG_FILE); }

// Also true on a node where no join was ever started.
bool LocalHost::is_previous_joincluster_successfully_finished() { return !path_exists(settings_.JOIN_FLAG_FILE); }

// The Firewall objects are temporary: what must last between calls is in its files, so a second
// object names the same ruleset file.
void LocalHost::open_hosts_and_ports_in_firewall(const std::vector<std::string>& hosts, const Value& ports) {
  if (Firewall(settings_, logging_).open(hosts, ports) == FirewallOutcome::checked_only)
    // Not only in the log: whoever allow-lists here must know that nothing
    // was opened or closed on this node.
    console_.print_note(std::string("The firewall table inet ") + kFirewallTable +
                        " was only checked, not applied: this node's settings do not say FIREWALL_APPLY, so its "
                        "firewall neither admits nor refuses anyone at the cluster ports. The table is in " +
                        Firewall(settings_, logging_).ruleset_file() + ".");
}

}  // namespace ha::platform::local
