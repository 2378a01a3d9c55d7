/*
 * Drives the HA service's loop on a fake platform and a clock the test moves, then runs the real
 * program under the supervisor. In the loop tests `now` is shared: the service's sleep moves it
 * forward, the scheduler reads it to find the jobs that are due, and the stop flag is raised once
 * the end time is reached. A test therefore sets the fake's answers first, lets the loop run to
 * its end, and afterwards reads the recorded calls and log texts. The process test works in real
 * time, through the log file, the control socket and vqadm's exit codes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/platform/platform_fixture.h"
#include "tests/support/fake_platform.h"
#include "tools/ha_service/service.h"
#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"
#include "tools/vqadm/local_provider.h"
#include "utilities/ha/handler/handler.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/services/supervisor.h"

namespace ha::platform::local::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

// The fake platform, with a real job scheduler on a clock the test moves.
class HaServiceLoop : public ::testing::Test {
 protected:
  // The scheduler gets a function and not a time, so it sees every later change of `now`.
  HaServiceLoop()
      : scheduler([this] { return now; }),
        bundle{fake.platform().node,
               fake.platform().conf,
               fake.platform().engine,
               fake.platform().slots,
               fake.platform().services,
               fake.platform().postgres,
               fake.platform().es,
               fake.platform().mq,
               fake.platform().shared_data,
               fake.platform().ssh,
               fake.platform().host,
               fake.platform().console,
               fake.platform().health,
               fake.platform().vistrel,
               scheduler,
               fake.consts} {
    // The service needs this id to load; the test that sets it to null gets exit status 1.
    fake.consts.SELF_NODE_ID = "node-1";
  }
  // The loaded handler is global state and would otherwise carry over into the next test.
  void TearDown() override { handler::unload(); }

  // Each wait moves the clock; the service is stopped once `until` has passed.
  int run(minutes until, std::vector<service::PeriodicTask> tasks = {}) {
    const auto end = now + until;
    // Replaces real waiting: it adds the requested time to the clock and asks for the stop at the
    // end. With a tick of one minute, run(minutes(30)) passes half an hour of service time at
    // once.
    auto sleep = [&, end](milliseconds d) {
      now += d;
      if (now >= end) stop.request();
    };
    return service::run_ha_service(bundle, scheduler, stop, sleep, {.tick = minutes(1), .retry = minutes(3)},
                                   std::move(tasks));
  }
  // Gives the arguments of each check in call order. Checks that threw are recorded too, so the
  // sizes compared below count attempts, not successes.
  std::vector<Value> health_checks() {
    std::vector<Value> out;
    for (const auto& c : fake.calls("monitor_cluster_health")) out.push_back(c.args);
    return out;
  }

  // Members are initialised in the order of declaration, and `bundle` is built from `fake` and
  // `scheduler`, so it has to stay below both.
  ha::testing::FakePlatform fake;
  JobScheduler::TimePoint now{};
  JobScheduler scheduler;
  Platform bundle;
  service::StopFlag stop;
};

TEST_F(HaServiceLoop, ChecksAtOnceThenEveryIntervalUntilStopped) {
  fake.returns("get_ha_settings", Value{{"heartbeat_interval", 7}});
  EXPECT_EQ(run(minutes(30)), 0);
  auto checks = health_checks();
  // One check at start (notifying failures), then the job at minutes 7, 14, 21, 28.
  ASSERT_EQ(checks.size(), 5u);
  // The arguments tell the two kinds of check apart: the one at the start asks for failure
  // notices, while the scheduled job passes no arguments.
  EXPECT_EQ(checks[0].dump(), R"({"notify_failure":true})");
  for (std::size_t i = 1; i < checks.size(); ++i) EXPECT_EQ(checks[i].dump(), "{}");
  EXPECT_EQ(scheduler.job_count(), 0u);  // removed at the stop
  // The service unloads the handler itself; TearDown has not run yet.
  EXPECT_FALSE(handler::is_loaded());
  auto info = fake.log_texts("info");
  EXPECT_EQ(info.front(), "HA service started");
  EXPECT_EQ(info.back(), "HA service stopped");
}

TEST_F(HaServiceLoop, AFailedFirstCheckIsTriedAgainAndAFailingJobDoesNotEndTheService) {
  fake.returns("get_ha_settings", Value{{"heartbeat_interval", 5}});
  int calls = 0;
  fake.on("monitor_cluster_health", [&calls](const Value&) -> Value {
    // Call 1 is the check at minute 0 and fails, so it is tried again after the retry time of 3
    // minutes. That second call schedules the job for 3 + 5 = 8, which makes call 3 the job's
    // first run.
    ++calls;
    if (calls == 1) throw PlatformError("database down");
    if (calls == 3) throw PlatformError("node table unreadable");
    return nullptr;
  });
  EXPECT_EQ(run(minutes(20)), 0);
  // Minute 0 failed; minute 3 succeeded and scheduled; the job ran at 8 (and failed), 13 and 18.
  EXPECT_EQ(health_checks().size(), 5u);
  auto errors = fake.log_texts("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("database down"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("A scheduled job failed: node table unreadable"), std::string::npos) << errors[1];
}

TEST_F(HaServiceLoop, ATaskRunsAtTheStartThenEveryIntervalAndItsRepeatedErrorIsLoggedOnce) {
  // An interval longer than the 18 minutes of the run keeps the health job out, so any logged
  // error comes from the task.
  fake.returns("get_ha_settings", Value{{"heartbeat_interval", 60}});
  std::vector<long> at;
  const auto start = now;
  service::PeriodicTask commands{"Running the cluster commands", minutes(4), [&] {
                                   at.push_back(std::chrono::duration_cast<minutes>(now - start).count());
                                   // The size already counts the current run, so the runs at
                                   // minutes 4, 8 and 12 throw the same message and the one at 16
                                   // succeeds.
                                   if (at.size() >= 2 && at.size() <= 4) throw PlatformError("database down");
                                 }};
  EXPECT_EQ(run(minutes(18), {commands}), 0);
  // A failed run neither shifts the next one nor brings it forward.
  EXPECT_EQ(at, (std::vector<long>{0, 4, 8, 12, 16}));
  auto errors = fake.log_texts("error");
  // Three equal failures in a row leave a single log entry.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Running the cluster commands failed: database down");
}

TEST_F(HaServiceLoop, EachTaskRunFollowsTheConfigurationOfItsTime) {
  // A takeover or a join rewrites the configuration while the service runs:
  // every run points the engine afresh, just before the task.
  fake.returns("get_ha_settings", Value{{"heartbeat_interval", 60}});
  std::vector<std::size_t> refreshes_seen;
  // Notes how many refreshes have happened by the time the task runs. The values 1, 2, 3 for
  // minutes 0, 4 and 8 show exactly one refresh before each run; a refresh after the task would
  // give 0 first.
  service::PeriodicTask commands{"Running the cluster commands", minutes(4),
                                 [&] { refreshes_seen.push_back(fake.count("refresh_engine")); }};
  EXPECT_EQ(run(minutes(9), {commands}), 0);
  EXPECT_EQ(refreshes_seen, (std::vector<std::size_t>{1, 2, 3}));
  for (const auto& c : fake.calls("refresh_engine")) EXPECT_FALSE(c.args.contains("pg_config")) << c.args;
}

// vqadm's requests, as the control socket hands them over: answered on the
// loop, between its passes, on the scheduler the loop runs.
TEST_F(HaServiceLoop, ARefreshRequestRunsInTheServiceOnItsOwnScheduler) {
  fake.returns("get_ha_settings", Value{{"heartbeat_interval", 7}});
  struct Asked {
    long at;
    std::string request;
    ControlReply reply;
  };
  std::vector<Asked> asked;
  const auto start = now;
  auto minute = [&] { return static_cast<long>(std::chrono::duration_cast<minutes>(now - start).count()); };
  // The loop calls this between its passes and hands in `answer`, which carries out a request and
  // returns the reply directly. Requests therefore run on the loop's own thread of control.
  service::RequestPoll poll = [&](const ControlHandler& answer) {
    if (minute() == 3 || minute() == 5) {
      // The setting changes before the request is made, so this refresh reads 0, while the one at
      // minute 3 still read 7.
      if (minute() == 5) fake.returns("get_ha_settings", Value{{"heartbeat_interval", 0}});
      asked.push_back({minute(), kRefreshHealthCheckRequest, answer(kRefreshHealthCheckRequest)});
    }
    if (minute() == 4) asked.push_back({minute(), "reboot", answer("reboot")});
  };
  const auto end = now + minutes(20);
  auto sleep = [&, end](milliseconds d) {
    now += d;
    if (now >= end) stop.request();
  };
  auto refreshed_jobs = std::size_t{0};
  // Overwritten at every check, so the value left at the end is the one seen by the job's last run
  // at minute 17.
  fake.on("monitor_cluster_health", [&](const Value&) -> Value {
    refreshed_jobs = scheduler.job_count();
    return nullptr;
  });
  EXPECT_EQ(
      service::run_ha_service(bundle, scheduler, stop, sleep, {.tick = minutes(1), .retry = minutes(3)}, {}, poll), 0);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].at, 3);
  EXPECT_TRUE(asked[0].reply.ok) << asked[0].reply.text;
  EXPECT_EQ(asked[1].request, "reboot");
  // An unknown request gets a refusal as its reply, and the loop goes on.
  EXPECT_FALSE(asked[1].reply.ok);
  EXPECT_EQ(asked[1].reply.text, "not a request the HA service knows: reboot");
  // A refused interval: the request fails, and the job of minute 3 stays
  // (it ran at minutes 10 and 17).
  EXPECT_FALSE(asked[2].reply.ok);
  EXPECT_EQ(asked[2].reply.text, "a job must run every 1 minute or more, not every 0");
  // The job registered at the start was due at minute 7. The refresh at minute 3 replaced it,
  // which moves the runs to 3 + 7 = 10 and then 17.
  auto checks = health_checks();
  // At the start; the refresh at 3 (without notifying); the refused one at 5; the job at 10 and 17.
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[1].dump(), R"({"notify_failure":false})");
  // This check belongs to the refused refresh: the check runs first, and the interval is turned
  // down afterwards.
  EXPECT_EQ(checks[2].dump(), R"({"notify_failure":false})");
  // A count of 1 shows that the refresh replaced the earlier job and did not add a second one.
  EXPECT_EQ(refreshed_jobs, 1u) << "the job the refresh registered ran last";
  auto info = fake.log_texts("info");
  EXPECT_NE(std::find(info.begin(), info.end(), "Refreshed the heartbeat_interval to 7 mins"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "Refreshed the health-check schedule at the request of vqadm"),
            info.end());
  auto errors = fake.log_texts("error");
  // The unknown request leaves no error in the log, just the refused interval does.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Refreshing the health-check schedule at the request of vqadm failed: a job must run every 1 minute or "
            "more, not every 0");
}

TEST_F(HaServiceLoop, ARefreshWhileTheFirstSchedulingIsRetriedSchedulesTheCheck) {
  fake.returns("get_ha_settings", Value{{"heartbeat_interval", 4}});
  fake.throws_once("monitor_cluster_health", "database down");
  std::vector<ControlReply> replies;
  service::RequestPoll poll = [&](const ControlHandler& answer) {
    // Asks once, at the first poll; later polls do nothing.
    if (replies.empty()) replies.push_back(answer(kRefreshHealthCheckRequest));
  };
  const auto end = now + minutes(10);
  auto sleep = [&, end](milliseconds d) {
    now += d;
    if (now >= end) stop.request();
  };
  // The retry time of 30 minutes lies beyond the 10 minutes of this run, so the job can come from
  // nothing but the refresh.
  EXPECT_EQ(
      service::run_ha_service(bundle, scheduler, stop, sleep, {.tick = minutes(1), .retry = minutes(30)}, {}, poll), 0);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].ok) << replies[0].text;
  // Minute 0 failed; the refresh at minute 1 scheduled the job (at 5 and 9),
  // with no second attempt of the first scheduling.
  EXPECT_EQ(health_checks().size(), 4u);
  auto info = fake.log_texts("info");
  // This text belongs to the first scheduling, which never succeeded here.
  EXPECT_EQ(std::find(info.begin(), info.end(), "Scheduled the cluster health check"), info.end());
}

TEST_F(HaServiceLoop, AFailedLoadEndsTheServiceWithStatusOne) {
  fake.consts.SELF_NODE_ID = nullptr;
  EXPECT_EQ(run(minutes(1)), 1);
  // Loading comes before the first check, so a failed load ends the service without touching the
  // cluster.
  EXPECT_FALSE(fake.called("monitor_cluster_health"));
}

// The real program under the supervisor: it starts, logs, and ends cleanly on SIGTERM.
class HaServiceProcess : public PlatformTest {};

TEST_F(HaServiceProcess, RunsUnderTheSupervisorAndStopsOnSigterm) {
  Value doc = settings_document(dir);
  // The program runs as a separate process and finds the test's settings file through this
  // environment variable.
  doc["SERVICES"]["zelvo-ha"] = {{"exec", {ZELVO_HA_SERVICE_PROGRAM}},
                                 {"env", {{kSettingsPathVariable, settings_file}}}};
  write_yaml_file(settings_file, doc);
  ServiceManager& manager = local().service_manager();
  const std::string log = local().settings().HA_LOG_FILE;

  local().services().start_service("zelvo-ha");
  ASSERT_TRUE(manager.is_running("zelvo-ha"));
  // The node has no configuration: the health check says what fails, the
  // command queue cannot be reached, and the service keeps running.
  for (int i = 0; i < 300 && slurp(log).find("Running the cluster commands failed") == std::string::npos; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  // The wait above lasts at most 300 x 10 ms, about 3 seconds, and does not fail by itself. If the
  // message never came, the checks below print the log as it stands.
  std::string text = slurp(log);
  EXPECT_NE(text.find("[ha_service] [info] HA service started"), std::string::npos) << text;
  EXPECT_NE(text.find("[ha_service] [info] Scheduled the cluster health check"), std::string::npos) << text;
  EXPECT_NE(text.find("Cluster health check database failed: cannot read the configuration"), std::string::npos)
      << text;
  EXPECT_TRUE(manager.is_running("zelvo-ha"));

  // vqadm's refresh runs in the service, and says so; once the service is
  // gone, the same command fails and says why.
  ::setenv(kSettingsPathVariable, settings_file.c_str(), 1);
  // main_with runs vqadm inside the test process, so this process needs the settings variable too.
  // The hooks installed here are global and are taken out again at the end.
  vqadm::install_local_platform();
  std::ostringstream out, err;
  EXPECT_EQ(vqadm::main_with({"ha", "refresh-health-check"}, out, err), 0) << err.str() << slurp(log);
  EXPECT_EQ(out.str(), "The HA service refreshed its health-check schedule\n");
  EXPECT_EQ(err.str(), "");
  // `text` is a copy of the log from before the request, so the file has to be read again.
  text = slurp(log);
  EXPECT_NE(text.find("[ha_service] [info] Refreshed the health-check schedule at the request of vqadm"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Refreshed the heartbeat_interval to 7 mins"), std::string::npos) << text;

  auto asked = std::chrono::steady_clock::now();
  local().services().stop_service("zelvo-ha");
  // The time limit tells a service that ends on SIGTERM from one that has to be stopped by other
  // means.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(1500)) << "not stopped by SIGTERM";
  EXPECT_FALSE(manager.is_running("zelvo-ha"));
  EXPECT_NE(slurp(log).find("[ha_service] [info] HA service stopped"), std::string::npos) << slurp(log);
  // The service removes its control socket when it ends, so the next request finds nothing to
  // connect to.
  EXPECT_FALSE(std::filesystem::exists(dir / "run/ha_service.sock"));

  // The streams keep what the first command wrote, which would spoil the exact comparisons below.
  out.str("");
  err.str("");
  EXPECT_EQ(vqadm::main_with({"ha", "refresh-health-check"}, out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "vqadm: error: the HA service is not running: nothing answers at " + dir / "run/ha_service.sock" + "\n");
  ::unsetenv(kSettingsPathVariable);
  // Handler, provider and requester outlive the test unless reset, and later tests in this process
  // would then see this node's platform.
  handler::unload();
  vqadm::set_platform_provider(nullptr);
  vqadm::set_service_requester(nullptr);
}

}  // namespace
}  // namespace ha::platform::local::testing
