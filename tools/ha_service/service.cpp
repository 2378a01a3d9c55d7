#include "tools/ha_service/service.h"

#include <iostream>

#include "utilities/ha/handler/handler.h"

namespace ha::service {

void StopFlag::request() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

void StopFlag::sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, duration, [this] { return stop_.load(); });
}

int run_ha_service(platform::Platform& platform, platform::JobScheduler& scheduler, StopFlag& stop,
                   const platform::SleepFunction& sleep, ServiceTiming timing, std::vector<PeriodicTask> tasks,
                   RequestPoll serve_requests) {
  try {
    handler::load(platform);
  } catch (const std::exception& e) {
    std::cerr << "zelvo-ha: cannot load the HA handler: " << e.what() << std::endl;
    return 1;
  }
  auto logger = platform.console.get_ha_logger("ha_service");
  logger->info("HA service started");

  // vqadm's requests run here, in the process whose scheduler holds the
  // health-check job: a refresh anywhere else would change nothing.
  bool scheduled = false;
  const platform::local::ControlHandler answer = [&](const std::string& request) -> platform::local::ControlReply {
    if (request != platform::local::kRefreshHealthCheckRequest)
      return {false, "not a request the HA service knows: " + request};
    try {
      handler::refresh_health_check_schedule();
    } catch (const std::exception& e) {
      std::string text =
          std::string("Refreshing the health-check schedule at the request of vqadm failed: ") + e.what();
      logger->error(spdlog::string_view_t(text));
      return {false, e.what()};
    }
    scheduled = true;
    logger->info("Refreshed the health-check schedule at the request of vqadm");
    return {true, "The HA service refreshed its health-check schedule"};
  };
  auto serve = [&] {
    if (serve_requests && !stop.flag().load()) serve_requests(answer);
  };

  // The health check and its job. The first check runs at once; when it, or
  // reading the settings, fails, no job exists yet, so the attempt is repeated
  // instead of leaving the node unmonitored (a refresh that succeeds meanwhile
  // schedules it too).
  while (!stop.flag().load() && !scheduled) {
    try {
      handler::schedule_health_check();
      logger->info("Scheduled the cluster health check");
      break;
    } catch (const std::exception& e) {
      std::string text = std::string("Scheduling the cluster health check failed: ") + e.what() + "; trying again in " +
                         std::to_string(timing.retry.count() / 1000) + " s";
      logger->error(spdlog::string_view_t(text));
    }
    for (auto waited = std::chrono::milliseconds(0); waited < timing.retry && !stop.flag().load() && !scheduled;
         waited += timing.tick) {
      sleep(timing.tick);
      serve();
    }
  }

  // The tasks run on the loop's own thread, between its passes: the time the
  // loop sleeps is what they wait.
  std::vector<std::chrono::milliseconds> waited(tasks.size());
  std::vector<std::string> last_error(tasks.size());
  auto run_task = [&](std::size_t i) {
    waited[i] = std::chrono::milliseconds(0);
    try {
      // The service outlives the operations that rewrite the node's
      // configuration (a join, a takeover, a leave): each pass points the
      // engine at the database the configuration names now, as a new vqadm
      // process does, instead of the one it named when the service started.
      platform.engine.refresh_engine();
      tasks[i].run();
      last_error[i].clear();
    } catch (const std::exception& e) {
      std::string text = tasks[i].name + " failed: " + e.what();
      logger->log(text == last_error[i] ? spdlog::level::debug : spdlog::level::err, spdlog::string_view_t(text));
      last_error[i] = text;
    }
  };
  for (std::size_t i = 0; i < tasks.size() && !stop.flag().load(); ++i) run_task(i);
  const platform::SleepFunction sleep_and_run_tasks = [&](std::chrono::milliseconds d) {
    sleep(d);
    serve();
    for (std::size_t i = 0; i < tasks.size() && !stop.flag().load(); ++i) {
      waited[i] += d;
      if (waited[i] >= tasks[i].interval) run_task(i);
    }
  };

  platform::run_scheduler_loop(
      scheduler, stop.flag(), sleep_and_run_tasks,
      [&logger](const std::exception& e) {
        std::string text = std::string("A scheduled job failed: ") + e.what();
        logger->error(spdlog::string_view_t(text));
      },
      timing.tick);

  scheduler.clear();
  logger->info("HA service stopped");
  handler::unload();
  return 0;
}

}  // namespace ha::service
