// Running commands on other nodes over SSH.
//
// Every connection runs the system's ssh client in batch mode (it never asks
// for a password or about a host key), with strict host-key checking against
// this node's known hosts, as one account with one key. The remote side runs
// the command line through the account's shell, so the command goes as words,
// each quoted for that shell: a name or path from outside stays one word
// there and never becomes shell text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/platform/common.h"
#include "utilities/ha/platform/local/host/settings.h"
#include "utilities/ha/platform/value.h"

namespace ha::platform::local {

struct SshTarget {
  std::string host;
  std::string user;
  std::string key_file;  // empty: the ssh client's own identities
  std::string known_hosts;
};

// A host name or an IPv4 or IPv6 address: what a connection may be made to.
bool is_host_or_address(const std::string& text);

// An absolute path that ssh reads back unchanged as an option value: no
// blank, quote, backslash or "%" token in it.
bool is_plain_absolute_path(const std::string& path);

// The node's own way of reaching `host` (SSH_USER, SSH_KEY_FILE, SSH_KNOWN_HOSTS).
SshTarget target_for_host(const Settings& settings, const std::string& host);

// PlatformError unless the host is a host name or an address, the user an
// account name, and the key and known-hosts files absolute paths that ssh
// takes as they stand (no blank, quote or "%" token in them).
void validate_target(const SshTarget& target);

// SSH details, as get_ssh_config gives them: {"host", "user", "key_file", "known_hosts"}.
Value details_of(const SshTarget& target);
// The target the details describe; PlatformError when they are not such details.
SshTarget target_of_details(const Value& details);

// The remote command line: every word quoted for a POSIX shell, separated by blanks.
std::string remote_command_line(const std::vector<std::string>& words);
// How long ssh waits for a peer: to connect, and between keep-alives (a
// peer that misses `alive_count_max` of them in a row ends the session).
struct SshWaits {
  int connect_timeout = 10;
  int alive_interval = 15;
  int alive_count_max = 4;
};

// ssh's argument vector for running `remote_words` on the target (validated).
std::vector<std::string> ssh_argv(const SshTarget& target, const std::vector<std::string>& remote_words,
                                  const SshWaits& waits = {});

// Runs the words on the target; `input` goes to the remote command's standard
// input (otherwise it reads nothing). Never throws for a non-zero code: ssh
// gives 255 when it cannot connect, otherwise the remote command's code.
CommandResult run_over_ssh(const SshTarget& target, const std::vector<std::string>& remote_words,
                           const std::optional<std::string>& input = {});

// The primary a node configuration names: its broker's primary host, else
// its broker host, else its database host ("localhost" does not count).
// PlatformError when it names none.
std::string primary_host_of(const Value& config);

// "host: the last line of the error output", for messages about a failed run.
std::string ssh_failure(const SshTarget& target, const CommandResult& result);

}  // namespace ha::platform::local
