// Our own small service supervisor, for nodes without systemd.
//
// It keeps, in its state folder, one pid file per supervised service
// ("<name>.pid": the pid and the process's start time, so that a reused pid is
// never taken for the service), one enabled flag ("<name>.enabled") and one
// lock ("<name>.lock") that serialises operations on that service across
// threads and processes. Output goes to "<name>.log" in the log folder.
// It starts and stops services when asked; it does not watch or restart them.
#pragma once

#include <sys/types.h>

#include <string>

#include "utilities/ha/platform/local/services/service_manager.h"

namespace ha::platform::local {

class Supervisor : public ServiceManager {
 public:
  Supervisor(ServiceTable table, std::string state_dir, std::string log_dir, double stop_timeout, Logging& logging);

  // `exec` services: started detached with the pid file written; a program
  // that exits at once is an error. Command services: each start command runs
  // in turn; one that fails is an error that carries the end of the log.
  void start(const std::string& name) override;
  // `exec` services: SIGTERM, then SIGKILL after the stop timeout. Command
  // services: their stop commands, when the service runs.
  void stop(const std::string& name) override;
  void restart(const std::string& name) override;
  void enable(const std::string& name) override;
  void disable(const std::string& name) override;
  bool is_running(const std::string& name) override;
  bool is_enabled(const std::string& name) override;

  // The pid of a running `exec` service, or -1.
  pid_t pid_of(const std::string& name);

 private:
  const ServiceSpec& spec(const std::string& name) const;
  std::string state_file(const std::string& name, const char* suffix) const;
  std::string log_file(const std::string& name) const;
  int lock(const std::string& name);
  bool running(const ServiceSpec& spec);
  pid_t supervised_pid(const ServiceSpec& spec);
  void start_locked(const ServiceSpec& spec);
  void stop_locked(const ServiceSpec& spec);
  void run_steps(const ServiceSpec& spec, const std::vector<std::vector<std::string>>& steps, const char* what);
  std::shared_ptr<spdlog::logger> logger();

  ServiceTable table_;
  std::string state_dir_, log_dir_;
  double stop_timeout_;
  Logging& logging_;
};

// The start time of a process (clock ticks since boot), or 0 when there is no
// such process or it is a zombie.
unsigned long long process_start_time(pid_t pid);

}  // namespace ha::platform::local
