// The HA service: a long-running host of the handler that drives the periodic
// cluster health check.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "utilities/ha/platform/job_scheduler.h"
#include "utilities/ha/platform/local/host/control_socket.h"
#include "utilities/ha/platform/platform.h"

namespace ha::service {

// Set once to end the service; sleeping waits are cut short by it.
class StopFlag {
 public:
  void request();
  const std::atomic<bool>& flag() const { return stop_; }
  // Waits `duration` or until a stop is requested.
  void sleep(std::chrono::milliseconds duration);

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

struct ServiceTiming {
  std::chrono::milliseconds tick = std::chrono::seconds(1);  // between passes over due jobs
  // Between attempts to schedule the health check when an attempt failed
  // (the first check runs at once, and may find the database down).
  std::chrono::milliseconds retry = std::chrono::seconds(60);
};

// Work the service does on its own loop besides the scheduled jobs (the
// cluster's command queue): once when the loop starts, then every `interval`,
// each time with the database engine pointed afresh at the node's current
// configuration. An error is logged (at error level while it is a new one, at
// debug while it repeats) and the loop goes on.
struct PeriodicTask {
  std::string name;
  std::chrono::milliseconds interval;
  std::function<void()> run;
};

// Answers the requests from vqadm that wait now (the control socket's
// serve_pending), each with the handler it is given; never waits for one.
using RequestPoll = std::function<void(const platform::local::ControlHandler&)>;

// Loads the handler on `platform`, calls schedule_health_check, then runs the
// jobs of `scheduler` (the platform's own) and the `tasks` until `stop` is requested; then
// removes the jobs, unloads the handler and gives 0. A failed load gives 1.
// A failed scheduling attempt is logged and tried again; a failing job is
// logged and the loop goes on. `sleep` is how the service waits (tests pass
// one that moves a clock). After each wait, also while the first scheduling
// is being retried, the requests of `serve_requests` are answered on the
// loop's own thread: a refresh of the health-check schedule
// (kRefreshHealthCheckRequest) runs refresh_health_check_schedule here, on
// the scheduler this loop runs, and its outcome is the reply. An exit
// requested by the handler passes out as ProcessExit.
int run_ha_service(platform::Platform& platform, platform::JobScheduler& scheduler, StopFlag& stop,
                   const platform::SleepFunction& sleep, ServiceTiming timing = {},
                   std::vector<PeriodicTask> tasks = {}, RequestPoll serve_requests = {});

}  // namespace ha::service
