/*
 * Turns a node's host, account and key settings into an ssh command line, runs it, and reports how
 * it went. A target comes either from this node's settings or from a details mapping, and ssh_argv
 * checks it again whatever its source, so no command line is built from unchecked values.
 * run_over_ssh passes the resulting words to the general command runner, and ssh_failure turns a
 * result into one line for a message. The functions here keep no state; connection sharing and the
 * run log sit behind the calls into ssh_master.
 */
#include "utilities/ha/platform/local/host/ssh_client.h"

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/hostnames.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/ssh_master.h"

namespace ha::platform::local {

namespace {

// Takes 1 to 32 characters, lower-case ASCII only. The first must be a letter or underscore, so a
// name can neither begin with a dash nor be all digits.
bool is_account_name(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || name[0] == '_')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// A key that is absent and one that is null count as the same: an error when required, otherwise
// an empty text. That lets the null details_of writes for an empty key_file read back as empty. A
// required text that is present but empty passes here and is left to validate_target.
std::string text_entry(const Value& details, const char* key, bool required) {
  const Value* v = find(details, key);
  if (v == nullptr || v->is_null()) {
    if (required) throw PlatformError(std::string("the SSH details have no ") + key);
    return "";
  }
  if (!v->is_string()) throw PlatformError(std::string("the SSH details' ") + key + " is not a text");
  return v->get<std::string>();
}

// Trailing blanks and line ends are dropped before the last newline is sought, so
// "Warning\nPermission denied\r\n" gives "Permission denied" and not an empty line. Text of blanks
// alone gives "".
std::string last_line(const std::string& text) {
  auto end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return "";
  auto start = text.find_last_of('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

// ssh splits option values at blanks and expands "%" tokens and "~" in these
// paths, so only paths it reads back unchanged are taken.
bool is_plain_absolute_path(const std::string& path) {
  // The leading slash also keeps "~" from standing first, where ssh would expand it.
  if (path.empty() || path.front() != '/') return false;
  for (char c : path)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '%' || c == '\\') return false;
  return true;
}

bool is_host_or_address(const std::string& text) {
  return is_host_name(text) || is_ipv4_address(text) || is_ipv6_address(text);
}

SshTarget target_for_host(const Settings& settings, const std::string& host) {
  // The values fill SshTarget by position and all are strings, so reordering its fields would swap
  // them without a compile error. Nothing is checked yet; ssh_argv does that.
  return SshTarget{host, settings.SSH_USER, settings.SSH_KEY_FILE, settings.SSH_KNOWN_HOSTS};
}

void validate_target(const SshTarget& t) {
  // A leading dash would be read as an option; is_host_name_or_address refuses it.
  if (!is_host_or_address(t.host)) throw PlatformError("not a host name or address to reach over SSH: " + t.host);
  if (!is_account_name(t.user)) throw PlatformError("not an account name to log in as over SSH: " + t.user);
  // An empty key file is allowed and means ssh's own identities; the known-hosts file has no such
  // default and must be given.
  if (!t.key_file.empty() && !is_plain_absolute_path(t.key_file))
    throw PlatformError("the SSH key must be an absolute path without blanks, quotes or %: " + t.key_file);
  if (!is_plain_absolute_path(t.known_hosts))
    throw PlatformError("the SSH known-hosts file must be an absolute path without blanks, quotes or %: " +
                        t.known_hosts);
}

Value details_of(const SshTarget& t) {
  return Value{{"host", t.host},
               {"user", t.user},
               {"key_file", t.key_file.empty() ? Value() : Value(t.key_file)},
               {"known_hosts", t.known_hosts}};
}

SshTarget target_of_details(const Value& details) {
  if (!details.is_object()) throw PlatformError("the SSH details must be a mapping");
  SshTarget t{text_entry(details, "host", true), text_entry(details, "user", true),
              text_entry(details, "key_file", false), text_entry(details, "known_hosts", true)};
  // Details may come from elsewhere, so a bad host, user or path fails here rather than at the
  // first run.
  validate_target(t);
  return t;
}

std::string remote_command_line(const std::vector<std::string>& words) {
  // Without a command ssh would ask for a login shell on the other node.
  if (words.empty()) throw PlatformError("no remote command to run over SSH");
  return quote_command_line(words);
}

std::vector<std::string> ssh_argv(const SshTarget& t, const std::vector<std::string>& remote_words,
                                  const SshWaits& waits) {
  validate_target(t);
  std::vector<std::string> argv = {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                                   "UserKnownHostsFile=" + t.known_hosts, "-o",
                                   "ConnectTimeout=" + std::to_string(waits.connect_timeout),
                                   // A peer that stops answering ends the session within a minute.
                                   "-o", "ServerAliveInterval=" + std::to_string(waits.alive_interval), "-o",
                                   "ServerAliveCountMax=" + std::to_string(waits.alive_count_max)};
  // IdentitiesOnly keeps ssh from also offering keys an agent holds, so the login uses the
  // configured key.
  if (!t.key_file.empty()) argv.insert(argv.end(), {"-i", t.key_file, "-o", "IdentitiesOnly=yes"});
  // Empty when sharing is off, in which case the run makes its own connection. These options must
  // go in before the "--" below.
  const std::vector<std::string> shared = shared_connection_options(t);
  argv.insert(argv.end(), shared.begin(), shared.end());
  // "--" ends ssh's options: the host and the command line are never read as one.
  argv.insert(argv.end(), {"-l", t.user, "--", t.host, remote_command_line(remote_words)});
  return argv;
}

CommandResult run_over_ssh(const SshTarget& target, const std::vector<std::string>& remote_words,
                           const std::optional<std::string>& input) {
  Command command;
  // Built before the log call, so a target or command that is refused throws without being logged
  // as running.
  command.argv = ssh_argv(target, remote_words);
  log_ssh_run(target, remote_words);
  // Without input ssh reads /dev/null, so nothing remote waits for an answer.
  command.input = input;
  // The other node may run a whole operation (a join copies a database).
  command.time_limit = long_command_time_limit();
  return run_command(command).result;
}

std::string primary_host_of(const Value& config) {
  // The order is the precedence: with "localhost" as the broker's primary host and "node2" as its
  // host, the loop passes over the first and returns "node2".
  const std::pair<const char*, const char*> entries[] = {
      {MQ_SECTION, MQ_HOST_PRIMARY}, {MQ_SECTION, MQ_HOST}, {POSTGRES_SECTION, PG_HOST}};
  for (const auto& [section, key] : entries) {
    // A config that is not a mapping yields a null section each time, so it ends in the error
    // below instead of failing on the lookup.
    const Value s = config.is_object() ? get_or_absent(config, section) : Value();
    if (!s.is_object()) continue;
    const Value host = get(s, key);
    if (host.is_string() && !host.get_ref<const std::string&>().empty() && host != "localhost")
      return host.get<std::string>();
  }
  throw PlatformError("the configuration names no primary host to reach over SSH");
}

std::string ssh_failure(const SshTarget& target, const CommandResult& result) {
  // Error output comes first, then standard output, then the code, so a silent failure still says
  // something, such as "node2: exit status 255".
  std::string why = last_line(result.err);
  if (why.empty()) why = last_line(result.out);
  if (why.empty()) why = "exit status " + std::to_string(result.code);
  return target.host + ": " + why;
}

}  // namespace ha::platform::local
