/*
 * Chooses the service manager for this node and drives systemd by running the systemctl program.
 * Requests that change something go through systemctl(), which throws on a non-zero exit and logs
 * only after success; questions go through query(), which reduces the exit code to a bool. Both
 * first map the service name to a unit name with unit().
 */
#include "utilities/ha/platform/local/services/systemd.h"

#include <sys/stat.h>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/services/supervisor.h"

namespace ha::platform::local {

// systemd makes this directory when it is the running init, so having the package installed is not
// enough. lstat does not follow a symlink, so a link there counts as no.
bool systemd_runs() {
  struct stat st;
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::unique_ptr<ServiceManager> make_service_manager(const Settings& settings, Logging& logging) {
  bool use_systemd = settings.SERVICE_MANAGER == "systemd" || (settings.SERVICE_MANAGER == "auto" && systemd_runs());
  if (use_systemd) return std::make_unique<Systemd>(service_table(settings), logging);
  return std::make_unique<Supervisor>(service_table(settings), settings.SERVICE_STATE_DIR, settings.SERVICE_LOG_DIR,
                                      settings.SERVICE_STOP_TIMEOUT, logging);
}

Systemd::Systemd(ServiceTable table, Logging& logging) : table_(std::move(table)), logging_(logging) {}

const std::string& Systemd::unit(const std::string& name) const {
  auto it = table_.find(name);
  // A name outside the table serves as the unit name itself. The result may then refer to the
  // caller's string, so it must not outlive that argument.
  return it == table_.end() ? name : it->second.unit;
}

void Systemd::systemctl(const char* verb, const std::string& name) {
  // The "--" ends the options, so a unit name that begins with a dash is not read as one.
  RunResult r = run_command({.argv = {"systemctl", verb, "--", unit(name)}});
  if (r.result.code != 0)
    throw PlatformError("systemctl " + std::string(verb) + " " + unit(name) + " failed: " + r.result.err);
  logging_.get("ha.platform.services")->info("systemctl {} {}", verb, unit(name));
}

bool Systemd::query(const char* verb, const std::string& name) {
  // An inactive or unknown unit gives false here, not an exception.
  return run_command({.argv = {"systemctl", verb, "--quiet", "--", unit(name)}}).result.code == 0;
}

void Systemd::start(const std::string& name) { systemctl("start", name); }
void Systemd::stop(const std::string& name) { systemctl("stop", name); }
void Systemd::restart(const std::string& name) { systemctl("restart", name); }
void Systemd::enable(const std::string& name) { systemctl("enable", name); }
void Systemd::disable(const std::string& name) { systemctl("disable", name); }
bool Systemd::is_running(const std::string& name) { return query("is-active", name); }
bool Systemd::is_enabled(const std::string& name) { return query("is-enabled", name); }

}  // namespace ha::platform::local
