// zelvo-ha: the HA service of a node. It runs until SIGTERM (or SIGINT).
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "tools/ha_service/service.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/cluster/cluster_functions.h"
#include "utilities/ha/platform/local/host/control_socket.h"
#include "utilities/ha/platform/local/local_platform.h"

int main() {
  // The signals are taken by one thread with sigwait; every other thread,
  // created after this, has them blocked. Children reset their mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<ha::platform::local::LocalPlatform> local;
  try {
    local = ha::platform::local::make_local_platform();
  } catch (const std::exception& e) {
    std::cerr << "zelvo-ha: " << e.what() << std::endl;
    return 1;
  }

  ha::service::StopFlag stop;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    stop.request();
  });

  int status = 0;
  // Where vqadm asks the service for what must happen in its process. A
  // service that cannot listen still checks the cluster's health; vqadm then
  // finds it not answering, and the log says why.
  std::unique_ptr<ha::platform::local::ControlServer> control;
  try {
    control = std::make_unique<ha::platform::local::ControlServer>(local->settings().HA_SERVICE_SOCKET);
  } catch (const std::exception& e) {
    std::string text = std::string("The HA service takes no requests from vqadm: ") + e.what();
    local->logging().get("ha_service")->error(spdlog::string_view_t(text));
  }
  ha::service::RequestPoll serve_requests;
  if (control)
    serve_requests = [&control](const ha::platform::local::ControlHandler& answer) { control->serve_pending(answer); };
  try {
    // The commands the cluster's other nodes queued for this one.
    std::vector<ha::service::PeriodicTask> tasks = {
        {"Running the cluster commands", std::chrono::seconds(5),
         [&local] { ha::platform::local::ClusterFunctions(*local).run_pending_commands(); }}};
    status = ha::service::run_ha_service(
        local->platform(), local->job_scheduler(), stop, [&stop](std::chrono::milliseconds d) { stop.sleep(d); }, {},
        std::move(tasks), serve_requests);
  } catch (const ha::platform::ProcessExit& e) {
    status = e.status;
  } catch (const std::exception& e) {
    std::cerr << "zelvo-ha: " << e.what() << std::endl;
    status = 1;
  }
  // The service may have ended on its own: wake the waiter so it can be joined.
  if (!stop.flag().load()) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return status;
}
