// Health-check scheduling and the configuration refresh on the fake platform.
#include <gtest/gtest.h>

#include "tests/support/handler_fixture.h"
#include "utilities/ha/platform/job_scheduler.h"

namespace ha::testing {
namespace {

using namespace std::chrono_literals;

// Compared letter for letter with the log entry. The 5 in brackets is the default that the fixture
// below sets.
const std::string kIntervalWarning =
    "Failed to get the health check internal from the database, setting to default [5]";

class HealthCheck : public HandlerTest {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp. A test that needs another default later has to unload and load
    // the handler around the change, as the one with 3 does.
    fake.consts.DEFAULT_HEARTBEAT_INTERVAL = 5;
    HandlerTest::SetUp();
  }
  void settings(Value interval) { fake.returns("get_ha_settings", Value{{"heartbeat_interval", std::move(interval)}}); }
};

// A missing entry takes the default silently, while a value that cannot be used, or a failed read,
// takes it with a warning. Usable are whole numbers as text, with blanks or a sign around them,
// and numbers, whose fraction is cut off: 7.9 gives 7.
TEST_F(HealthCheck, ConvertsTheIntervalOrFallsBackToTheDefault) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> script;
    std::int64_t minutes;
    bool warns;
  } cases[] = {
      {"no entry", [](FakePlatform& f) { f.returns("get_ha_settings", Value::object()); }, 5, false},
      {"text 10",
       [](FakePlatform& f) {
         f.returns("get_ha_settings", Value{{"heartbeat_interval", "10"}});
       },
       10, false},
      {"text with blanks and sign",
       [](FakePlatform& f) {
         f.returns("get_ha_settings", Value{{"heartbeat_interval", " +12 "}});
       },
       12, false},
      {"number 7.9",
       [](FakePlatform& f) {
         f.returns("get_ha_settings", Value{{"heartbeat_interval", 7.9}});
       },
       7, false},
      {"text 5.0",
       [](FakePlatform& f) {
         // Text with a decimal point is not converted, although the number 7.9 is. The 5 expected
         // here equals the default, so the warning is what shows that the fallback was taken.
         f.returns("get_ha_settings", Value{{"heartbeat_interval", "5.0"}});
       },
       5, true},
      {"text not a number",
       [](FakePlatform& f) {
         f.returns("get_ha_settings", Value{{"heartbeat_interval", "ten"}});
       },
       5, true},
      {"absent value",
       [](FakePlatform& f) {
         // A key that is present with null differs from a missing key: it counts as unusable and
         // warns.
         f.returns("get_ha_settings", Value{{"heartbeat_interval", nullptr}});
       },
       5, true},
      {"settings are no mapping", [](FakePlatform& f) { f.returns("get_ha_settings", "heartbeat_interval=9"); }, 5,
       true},
      {"settings read raises", [](FakePlatform& f) { f.throws<DBAPIError>("get_ha_settings", "db down"); }, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.journal.clear();
    fake.logs.clear();
    fake.jobs.clear();
    c.script(fake);
    handler::schedule_health_check();
    // The immediate check runs before the settings are read, and the job is registered last, after
    // a possible warning.
    std::vector<std::string> expected_ops = {"monitor_cluster_health", "get_ha_settings"};
    if (c.warns) expected_ops.push_back("logger.warning");
    expected_ops.push_back("scheduler.every_minutes");
    EXPECT_EQ(fake.ops(), expected_ops) << fake.dump();
    EXPECT_EQ(fake.args_of("monitor_cluster_health"), (Value{{"notify_failure", true}}));
    ASSERT_EQ(fake.jobs.size(), 1u);
    EXPECT_EQ(fake.jobs[0].minutes, c.minutes);
    EXPECT_EQ(fake.log_texts("warning"),
              c.warns ? std::vector<std::string>{kIntervalWarning} : std::vector<std::string>{});
  }
}

// Both the logged text and the registered job must follow the configured default, so a 5 written
// into either place would fail here.
TEST_F(HealthCheck, TheWarningShowsTheDefaultInItsTextForm) {
  handler::unload();
  fake.consts.DEFAULT_HEARTBEAT_INTERVAL = 3;
  handler::load(fake.platform());
  fake.throws("get_ha_settings");
  handler::schedule_health_check();
  EXPECT_EQ(
      fake.log_texts("warning"),
      std::vector<std::string>{"Failed to get the health check internal from the database, setting to default [3]"});
  EXPECT_EQ(fake.jobs.at(0).minutes, 3);
}

// The notify_failure given to the scheduling call applies to the immediate check alone. The job
// calls the monitor with no argument, so the false passed here does not carry over to later runs.
TEST_F(HealthCheck, TheJobCallsTheMonitorWithoutAnArgument) {
  handler::schedule_health_check(false);
  EXPECT_EQ(fake.args_of("monitor_cluster_health"), (Value{{"notify_failure", false}}));
  fake.journal.clear();
  fake.jobs.at(0).run();
  EXPECT_EQ(fake.ops(), std::vector<std::string>{"monitor_cluster_health"});
  EXPECT_EQ(fake.journal[0].args, Value::object());
}

// Scheduling adds and never replaces: after the second call the job at 10 minutes is still there
// beside the one at 20. Callers that want a single job use the refresh.
TEST_F(HealthCheck, EachCallAddsAJob) {
  settings(10);
  handler::schedule_health_check();
  settings("20");
  handler::schedule_health_check();
  ASSERT_EQ(fake.jobs.size(), 2u);
  EXPECT_EQ(fake.jobs[0].minutes, 10);
  EXPECT_EQ(fake.jobs[1].minutes, 20);
}

// The immediate check is not guarded. Its error reaches the caller before the settings are read,
// so no job exists afterwards.
TEST_F(HealthCheck, AFailedImmediateCheckRegistersNothing) {
  fake.throws("monitor_cluster_health", "monitor down");
  EXPECT_THROW(handler::schedule_health_check(), PlatformError);
  EXPECT_EQ(fake.ops(), std::vector<std::string>{"monitor_cluster_health"});
  EXPECT_TRUE(fake.jobs.empty());
}

// The fallback to the default covers errors, not a process exit: the status passes on, with no
// warning and no job.
TEST_F(HealthCheck, AnExitWhileReadingTheSettingsIsNotCaught) {
  fake.exits("get_ha_settings", 1);
  EXPECT_EQ(exit_of([] { handler::schedule_health_check(); }), 1);
  EXPECT_TRUE(fake.jobs.empty());
  EXPECT_TRUE(fake.logs.empty());
}

// The settings are read twice, once to choose the interval of the new job and once more for the
// log line after the replacement. The immediate check runs here without failure notices.
TEST_F(HealthCheck, RefreshReplacesEveryJobIncludingForeignOnes) {
  fake.every_minutes(1, [] {});   // registered by other code
  fake.every_minutes(60, [] {});  //
  fake.journal.clear();
  settings(15);
  handler::refresh_health_check_schedule();
  // The earlier jobs go in the same step that registers the new one.
  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"monitor_cluster_health", "get_ha_settings", "scheduler.replace_all",
                                                  "get_ha_settings", "logger.info"}));
  EXPECT_EQ(fake.args_of("monitor_cluster_health"), (Value{{"notify_failure", false}}));
  ASSERT_EQ(fake.jobs.size(), 1u);
  EXPECT_EQ(fake.jobs[0].minutes, 15);
  EXPECT_EQ(fake.log_texts("info"), std::vector<std::string>{"Refreshed the heartbeat_interval to 15 mins"});
}

// The first read falls back to 5 with a warning, and the replacement goes through with that
// interval. The second read, made for the log line, has no fallback, so it raises after the new
// job is in place. The caller sees an error although one job is scheduled, and the info line is
// missing.
TEST_F(HealthCheck, RefreshWithUnreadableSettingsKeepsTheDefaultJobAndRaises) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> script;
  } cases[] = {
      {"settings read raises", [](FakePlatform& f) { f.throws<DBAPIError>("get_ha_settings", "db down"); }},
      {"text 5.0",
       [](FakePlatform& f) {
         f.returns("get_ha_settings", Value{{"heartbeat_interval", "5.0"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.journal.clear();
    fake.logs.clear();
    c.script(fake);
    EXPECT_ANY_THROW(handler::refresh_health_check_schedule());
    ASSERT_EQ(fake.jobs.size(), 1u);
    EXPECT_EQ(fake.jobs[0].minutes, 5);
    EXPECT_EQ(fake.log_texts("warning"), std::vector<std::string>{kIntervalWarning});
    EXPECT_TRUE(fake.log_texts("info").empty());
  }
}

// The same functions on the platform's own scheduler, with a fake clock.
class HealthCheckOnJobScheduler : public HealthCheck {
 protected:
  void SetUp() override {
    HealthCheck::SetUp();
    // The base fixture has been set up with the fake's own platform; this load moves the handler
    // functions over to bundle, where the real scheduler takes the fake one's place.
    handler::load(bundle);
    fake.journal.clear();
  }
  // The scheduler asks the clock function for the time and the function reads this member, so
  // adding to now is how a test lets time pass.
  JobScheduler::TimePoint now{};
  JobScheduler scheduler{[this] { return now; }};
  FakePlatform& f = fake;
  // Members are initialised in the order they are declared, so f and scheduler have to stay above
  // bundle, which is built from them.
  Platform bundle{f, f, f, f, f, f, f, f, f, f, f, f, f, f, scheduler, f.consts};
};

// With an interval of 10, nothing is due after 9 minutes and the job is due at exactly 10, counted
// from its registration.
TEST_F(HealthCheckOnJobScheduler, TheRegisteredJobRunsTheMonitorEveryInterval) {
  settings("10");
  handler::schedule_health_check();
  fake.journal.clear();
  now += 9min;
  EXPECT_EQ(scheduler.run_pending(), 0u);
  now += 1min;
  EXPECT_EQ(scheduler.run_pending(), 1u);
  EXPECT_EQ(fake.ops(), std::vector<std::string>{"monitor_cluster_health"});
  EXPECT_EQ(fake.journal[0].args, Value::object());
}

// An hour is far more than the foreign job's one minute, so a count of zero shows that the job is
// gone and not merely delayed.
TEST_F(HealthCheckOnJobScheduler, RefreshRemovesForeignJobs) {
  int foreign_runs = 0;
  scheduler.every_minutes(1, [&] { ++foreign_runs; });
  settings(2);
  handler::refresh_health_check_schedule();
  EXPECT_EQ(scheduler.job_count(), 1u);
  now += 1h;
  scheduler.run_pending();
  EXPECT_EQ(foreign_runs, 0);
}

// An interval of 0 or -3 converts without trouble, so the default does not step in; the scheduler
// refuses it, and that is logged and raised. A failing immediate check raises before any
// replacement is tried and logs no warning. In all three cases the earlier jobs survive.
TEST_F(HealthCheckOnJobScheduler, ARefreshThatCannotRegisterItsJobKeepsTheEarlierOnes) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> script;
    std::vector<std::string> warnings;
  } cases[] = {
      {"interval 0",
       [](FakePlatform& f) {
         f.returns("get_ha_settings", Value{{"heartbeat_interval", 0}});
       },
       {"Kept the earlier health-check jobs: the scheduler refused a heartbeat_interval of 0 mins (a job must run "
        "every 1 minute or more, not every 0)"}},
      {"interval -3",
       [](FakePlatform& f) {
         f.returns("get_ha_settings", Value{{"heartbeat_interval", "-3"}});
       },
       {"Kept the earlier health-check jobs: the scheduler refused a heartbeat_interval of -3 mins (a job must run "
        "every 1 minute or more, not every -3)"}},
      {"the immediate check fails",
       [](FakePlatform& f) { f.throws_once("monitor_cluster_health", "monitor down"); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The foreign job refers to the foreign_runs of its own pass. Jobs left from the pass before
    // must be removed before the clock moves on, or they would write to a variable that no longer
    // exists.
    scheduler.clear();
    int foreign_runs = 0;
    scheduler.every_minutes(1, [&] { ++foreign_runs; });
    settings(10);
    handler::schedule_health_check();
    fake.journal.clear();
    fake.logs.clear();
    // Scripted after the first scheduling, which needs a good interval and a working monitor. The
    // monitor failure is set for a single call, so the kept job can run normally further down.
    c.script(fake);
    EXPECT_ANY_THROW(handler::refresh_health_check_schedule());
    EXPECT_EQ(fake.log_texts("warning"), c.warnings);
    EXPECT_TRUE(fake.log_texts("info").empty());
    // Both earlier jobs are kept and still run.
    EXPECT_EQ(scheduler.job_count(), 2u);
    fake.journal.clear();
    // Both jobs are due after 10 minutes. The one-minute job still runs once, not ten times:
    // run_pending does not make up for missed runs.
    now += 10min;
    EXPECT_EQ(scheduler.run_pending(), 2u);
    EXPECT_EQ(foreign_runs, 1);
    EXPECT_EQ(fake.count("monitor_cluster_health"), 1u);
  }
}

// Zero is a valid number, so there is no warning and no fallback; the scheduler's refusal goes
// straight to the caller of the plain scheduling function.
TEST_F(HealthCheckOnJobScheduler, AnIntervalBelowOneMinuteIsRefusedWhenRegistering) {
  settings(0);
  EXPECT_THROW(handler::schedule_health_check(), std::invalid_argument);
  EXPECT_EQ(scheduler.job_count(), 0u);
}

class RefreshConfig : public HandlerTest {};

// Ends in a blank that belongs to the expected command. The line for this node appends text that
// starts with another blank.
const std::string kFirstLine = "/bin/hamanager add-command --async --commandId refresh-config --command \"echo ''\" ";

TEST_F(RefreshConfig, QueuesTheNoOpCommandForTheClusterAndForThisNode) {
  fake.consts.SELF_NODE_ID = "node-a";  // read at each use, not at load
  ASSERT_EQ(std::string(" --command \"echo ''\" ").size(), 21u);
  handler::refresh_config();
  // Two commands are queued: the first names no node, the second names this one.
  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"execute_cmd", "execute_cmd"}));
  auto calls = fake.calls("execute_cmd");
  EXPECT_EQ(calls[0].args, (Value{{"command_line", kFirstLine}, {"ignore_failure", true}}));
  EXPECT_EQ(calls[1].args, (Value{{"command_line", kFirstLine + " --nodeId node-a"}, {"ignore_failure", true}}));
  // Spells out the two blanks in a row, one ending the first line's text and one opening the node
  // option, so that tidying them away is noticed.
  EXPECT_NE(calls[1].args["command_line"].get<std::string>().find("\"echo ''\"  --nodeId node-a"), std::string::npos);
  EXPECT_TRUE(fake.logs.empty());
  EXPECT_TRUE(fake.console_lines.empty());
}

// A command that returns a failure is passed over in silence, as ignore_failure asks, and the
// second command still runs.
TEST_F(RefreshConfig, AFailingCommandDoesNotStopTheSecondAndIsNotReported) {
  fake.returns("execute_cmd", Value::array({1, "", "hamanager: queue full"}));
  handler::refresh_config();
  EXPECT_EQ(fake.count("execute_cmd"), 2u);
  EXPECT_TRUE(fake.logs.empty());
  EXPECT_TRUE(fake.console_lines.empty());
}

// An error thrown by the runner is another matter than a failed command: it is not swallowed. When
// the first call throws, the second is never made, hence the count of 1.
TEST_F(RefreshConfig, AnErrorOfTheCommandRunnerPassesOn) {
  fake.throws_once("execute_cmd", "cannot fork");
  EXPECT_THROW(handler::refresh_config(), PlatformError);
  EXPECT_EQ(fake.count("execute_cmd"), 1u);

  fake.journal.clear();
  fake.returns_once("execute_cmd", Value());
  fake.throws_once("execute_cmd", "cannot fork");
  EXPECT_THROW(handler::refresh_config(), PlatformError);
  EXPECT_EQ(fake.count("execute_cmd"), 2u) << "the first line ran";
}

// The command goes out as one line of shell text, where a blank would split the id and a semicolon
// would start a second command. Such an id is put in single quotes; a plain one like node-a stays
// as it is.
TEST_F(RefreshConfig, AnIdThatIsNoPlainWordStaysOneShellWord) {
  fake.consts.SELF_NODE_ID = "node a;reboot";
  handler::refresh_config();
  EXPECT_EQ(fake.calls("execute_cmd")[1].args["command_line"], kFirstLine + " --nodeId 'node a;reboot'");
}

}  // namespace
}  // namespace ha::testing
