// The services this node knows, and how each is run.
//
// A service is either a program the supervisor runs detached and tracks by
// the pid file it writes itself (`exec`), or one driven by commands of its own
// (`start`, `stop`, optionally `status`), whose pid file the service writes.
// Built-in entries (settings give their paths):
//   POSTGRES_SERVICE   pg_ctl start/stop/status on PG_DATA_DIR, as PG_OS_USER;
//   rabbitmq-server    rabbitmq-server -detached, then rabbitmqctl wait;
//                      rabbitmqctl stop; as RABBITMQ_USER;
//   HA_SERVICE         our HA service program (HA_SERVICE_PROGRAM);
//   ES_SERVICE,        stand-ins (STANDIN_PROGRAM): this machine has neither the
//   php-fpm            search service nor the web tier.
// The settings' SERVICES mapping adds entries or replaces built-in ones:
//   name: {exec: [argv], start: [[argv], ...], stop: [[argv], ...],
//          status: [argv], pid_file: path, user: account, env: {NAME: value},
//          unit: systemd unit name}
// A single command may stand for a list of one (start: [argv]).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/platform/local/host/settings.h"

namespace ha::platform::local {

struct ServiceSpec {
  std::string name;
  std::vector<std::string> exec;
  std::vector<std::vector<std::string>> start, stop;
  std::vector<std::string> status;
  std::string pid_file;  // the service's own; empty for `exec` services (the supervisor keeps theirs)
  std::optional<std::string> user;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;
  std::string unit;  // the systemd unit; the name when not given
  bool stand_in = false;

  bool supervised() const { return !exec.empty(); }
};

using ServiceTable = std::map<std::string, ServiceSpec>;

// PlatformError for a bad SERVICES entry.
ServiceTable service_table(const Settings& settings);

}  // namespace ha::platform::local
