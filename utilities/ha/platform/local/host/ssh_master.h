// One SSH connection per target within a process.
//
// A join reads several things from the primary in turn (its configuration,
// the allow-list, keys, the shared data); each ssh run would otherwise log in
// afresh. The first run to a target becomes the master of a connection the
// later runs share (ssh's ControlMaster), through a socket in a folder only
// root may enter. The socket's name is this process's and the target's own
// (host, account, key and known hosts), so no other process, account or key
// rides on a connection it did not open. The master lingers a short while
// after its last session and is closed when the platform goes.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ha::platform::local {

struct SshTarget;

// Turns connection sharing on with sockets in `control_dir` (made 0700 at the
// first run that shares); an empty folder turns it off. A folder that is not a directory of
// this user's alone is never used: the runs then connect on their own.
void share_ssh_connections_in(const std::string& control_dir);

// The options that make an ssh run share the target's connection; none when
// sharing is off or its folder is unusable.
std::vector<std::string> shared_connection_options(const SshTarget& target);

// Each run over SSH is logged (debug) as it begins, so that the time until
// the next line is seen to be its own.
// `logger` gives the logger at the first run (the log opens lazily).
void log_ssh_runs_to(std::function<std::shared_ptr<spdlog::logger>()> logger);
void log_ssh_run(const SshTarget& target, const std::vector<std::string>& remote_words);

// Closes every master connection this process opened (ssh -O exit) and
// stops logging the runs.
void close_shared_ssh_connections();

}  // namespace ha::platform::local
