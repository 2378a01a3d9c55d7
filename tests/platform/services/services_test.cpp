/*
 * Starts and stops real processes through the supervisor and through the service layer above it,
 * then checks the process, its pid file, its log and the reported state. The first fixture fills a
 * service table in memory and builds its supervisor on first use, so entries go into the table
 * before that. The second describes services in a settings file, drives them through the
 * platform's operations and checks the outcome one level down, at the service manager. Later tests
 * also cover stops begun on their own thread, the services each cluster role runs, the broker
 * cookie in the configuration, and a PostgreSQL server created for the test.
 */
#include "utilities/ha/platform/local/services/services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "tests/platform/platform_fixture.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/broker/rabbitmqctl.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/services/supervisor.h"

namespace ha::platform::local::testing {
namespace {

using Clock = std::chrono::steady_clock;

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging = std::make_unique<Logging>(dir / "log/ha.log", "debug", std::make_shared<SecretMask>());
    // Entries with exec are programs the supervisor launches and tracks itself, with a pid file in
    // its state folder.
    add_exec("standin", {ZELVO_STANDIN_PROGRAM, "--name", "standin"});
    // Gives its reason on standard output before it exits, so a failed start has something to
    // quote.
    add_exec("dies", {"/bin/sh", "-c", "echo cannot find my configuration; exit 2"});
    ServiceSpec daemon;
    daemon.name = "daemon";
    const std::string pid_file = dir / "daemon.pid";
    // The shell puts sleep in the background, writes its pid ($!) and exits. The start command
    // therefore returns while the service runs on, known only through pid_file.
    daemon.start = {{"/bin/sh", "-c", "sleep 60 & echo $! > " + pid_file}};
    daemon.stop = {{"/bin/sh", "-c", "kill $(cat " + pid_file + ")"}};
    daemon.pid_file = pid_file;
    table[daemon.name] = daemon;
    // The copy keeps the daemon's pid_file, but its start fails before writing one, so it counts
    // as stopped as long as the daemon was not started either.
    ServiceSpec broken = daemon;
    broken.name = "broken";
    broken.start = {{"/bin/sh", "-c", "echo bad setting in line 3 >&2; exit 4"}};
    table[broken.name] = broken;
  }
  void TearDown() override {
    // The processes would outlive the test, so every entry is stopped, including those a test
    // added or never started; stop has to accept a service that is not running.
    for (const auto& [name, spec] : table) supervisor().stop(name);
  }

  void add_exec(const std::string& name, std::vector<std::string> exec) {
    ServiceSpec s;
    s.name = name;
    s.exec = std::move(exec);
    table[name] = s;
  }
  // Built on the first call, which lets a test add entries to the table beforehand.
  Supervisor& supervisor() {
    if (!supervisor_) supervisor_ = std::make_unique<Supervisor>(table, dir / "state", dir / "log", 2, *logging);
    return *supervisor_;
  }
  // A start time of 0 stands for a process that does not exist.
  static bool alive(pid_t pid) { return process_start_time(pid) != 0; }

  // Members are destroyed in reverse order: the supervisor goes first, then the table and the log
  // it was given, and the folder holding their files last.
  TempDir dir;
  std::unique_ptr<Logging> logging;
  ServiceTable table;

 private:
  std::unique_ptr<Supervisor> supervisor_;
};

TEST_F(SupervisorTest, StartsStopsAndReportsASupervisedService) {
  Supervisor& s = supervisor();
  EXPECT_FALSE(s.is_running("standin"));
  s.start("standin");
  EXPECT_TRUE(s.is_running("standin"));
  pid_t pid = s.pid_of("standin");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(alive(pid));
  // Only the owner may read or write the pid file.
  EXPECT_EQ(mode_of(dir / "state/standin.pid"), 0600u);

  s.start("standin");  // already running: the same process
  EXPECT_EQ(s.pid_of("standin"), pid);

  s.stop("standin");
  EXPECT_FALSE(s.is_running("standin"));
  // There is no wait before this check, so stop may return only once the process is gone.
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(std::filesystem::exists(dir / "state/standin.pid"));
  s.stop("standin");  // already stopped: fine

  s.restart("standin");
  EXPECT_TRUE(s.is_running("standin"));
  EXPECT_NE(s.pid_of("standin"), pid);
  // What the program prints ends up in a log file named after the service.
  EXPECT_NE(slurp(dir / "log/standin.log").find("stand-in for standin running"), std::string::npos);
}

TEST_F(SupervisorTest, AServiceThatDiedIsReportedStoppedAndAReusedPidIsNotTakenForIt) {
  Supervisor& s = supervisor();
  s.start("standin");
  pid_t pid = s.pid_of("standin");
  ::kill(pid, SIGKILL);
  // A signal takes effect a little later, so this polls for up to 200 x 5 ms = 1 second.
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(s.is_running("standin"));
  // A pid file naming a live process of another start time is not the service.
  spit(dir / "state/standin.pid", std::to_string(::getpid()) + " 1\n");
  // The file holds a pid and a start time, and both must match. The test's own pid is alive, but 1
  // is not its start time.
  EXPECT_FALSE(s.is_running("standin"));
  // The mismatched file must not pass for a running service, or start would launch nothing.
  s.start("standin");
  EXPECT_TRUE(s.is_running("standin"));
}

TEST_F(SupervisorTest, ServicesWithCommandsOfTheirOwn) {
  Supervisor& s = supervisor();
  s.start("daemon");
  EXPECT_TRUE(s.is_running("daemon"));
  s.stop("daemon");
  // This stop command only sends the signal and does not wait for sleep to end, so the state is
  // polled for up to a second.
  for (int i = 0; i < 200 && s.is_running("daemon"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(s.is_running("daemon"));
}

TEST_F(SupervisorTest, AStalePidFileOfAServiceIsNotARunningService) {
  // A process that started after the pid file was written: the pid was
  // handed on. Ours, under an account the service does not run as: another program.
  const std::string pid_file = dir / "daemon.pid";
  // Shares the daemon's pid file and differs only in the account, so that alone decides between
  // the two answers below. It must be in the table before the supervisor is built.
  ServiceSpec other_account = table["daemon"];
  other_account.name = "other-account";
  other_account.user = "nobody";
  table[other_account.name] = other_account;
  Supervisor& s = supervisor();

  spit(pid_file, std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(s.is_running("other-account"));
  EXPECT_TRUE(s.is_running("daemon"));  // started before the file was written, under the service's account

  // The two entries are the access and the modification time. With the file dated 3600 seconds
  // back, the test process is younger than the file that names it, so its pid must have been
  // reused.
  const struct timespec an_hour_before[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, pid_file.c_str(), an_hour_before, 0), 0);
  EXPECT_FALSE(s.is_running("daemon"));
  // This has to come before the stop below: stop kills whatever pid the file names, and until
  // start rewrites the file that is the test process itself.
  s.start("daemon");  // runs its start: the pid file names the new process
  EXPECT_NE(std::atol(slurp(pid_file).c_str()), ::getpid());
  EXPECT_TRUE(s.is_running("daemon"));
  s.stop("daemon");
  for (int i = 0; i < 200 && s.is_running("daemon"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(s.is_running("daemon"));
}

TEST_F(SupervisorTest, AFailedStartIsAnErrorThatSaysWhy) {
  // The error must quote the program's own words, whether a supervised program wrote them to
  // standard output ("dies") or a start command to standard error ("broken").
  struct Case {
    const char* name;
    const char* detail;
  } cases[] = {{"dies", "cannot find my configuration"}, {"broken", "bad setting in line 3"}};
  for (const auto& c : cases) {
    try {
      supervisor().start(c.name);
      ADD_FAILURE() << c.name << " started";
    } catch (const PlatformError& e) {
      EXPECT_NE(std::string(e.what()).find(c.detail), std::string::npos) << e.what();
    }
    EXPECT_FALSE(supervisor().is_running(c.name));
  }
  // A name that is not in the table is an error as well.
  EXPECT_THROW(supervisor().start("no-such-service"), PlatformError);
}

TEST_F(SupervisorTest, TheEnabledFlag) {
  Supervisor& s = supervisor();
  EXPECT_FALSE(s.is_enabled("standin"));
  s.enable("standin");
  EXPECT_TRUE(s.is_enabled("standin"));
  EXPECT_FALSE(s.is_running("standin"));  // enabling starts nothing
  s.disable("standin");
  EXPECT_FALSE(s.is_enabled("standin"));
}

// services() is the interface under test; manager() is the level below it and shows what really
// runs.
class ServicesTest : public PlatformTest {
 protected:
  Services& services() { return platform().services; }
  ServiceManager& manager() { return local().service_manager(); }
  void add_service(const std::string& name, Value entry) {
    // The document is kept between calls, so a second service joins the first in the rewritten
    // file instead of replacing it. The tests add their entries before they first use services()
    // or manager().
    if (doc.is_null()) doc = settings_document(dir);
    doc["SERVICES"][name] = std::move(entry);
    write_yaml_file(settings_file, doc);
  }
  Value doc;
};

TEST_F(ServicesTest, EveryServiceTheOperationsNameHasAnEntry) {
  const Constants& c = local().settings().consts;
  for (const std::string& name :
       {c.POSTGRES_SERVICE, c.ES_SERVICE, c.HA_SERVICE, std::string("rabbitmq-server"), std::string("php-fpm")}) {
    // Whether the service runs does not matter here, only that its name is known.
    EXPECT_NO_THROW(manager().is_running(name)) << name;
  }
  for (const auto& name : services().get_zelvo_services_list()) EXPECT_NO_THROW(manager().is_running(name)) << name;

  // The built-in entries, as an appliance has them.
  Settings appliance = local().settings();
  // Clears the entries the test settings bring along, on a copy, so that the table holds just the
  // built-in ones.
  appliance.SERVICES = Value::object();
  ServiceTable table = service_table(appliance);
  const ServiceSpec& pg = table.at(c.POSTGRES_SERVICE);
  EXPECT_EQ(pg.user, "postgres");
  EXPECT_EQ(pg.start.at(0).at(0), appliance.PG_BIN_DIR + "/pg_ctl");
  EXPECT_EQ(table.at("rabbitmq-server").user, "rabbitmq");
  EXPECT_EQ(table.at("rabbitmq-server").start.at(0),
            (std::vector<std::string>{appliance.RABBITMQ_SERVER, "-detached"}));
  EXPECT_TRUE(table.at("php-fpm").stand_in);
  EXPECT_TRUE(table.at(c.ES_SERVICE).stand_in);
  EXPECT_EQ(table.at(c.HA_SERVICE).exec, (std::vector<std::string>{appliance.HA_SERVICE_PROGRAM}));
}

TEST_F(ServicesTest, ThreadedOperationsRunTogetherAndPassTheFirstErrorOn) {
  // The exit code of the status command decides whether a service runs. "false" always reports it
  // stopped, so start really executes the sleep.
  add_service("slow-a", {{"start", {"sleep", "0.4"}}, {"stop", {"true"}}, {"status", {"false"}}});
  add_service("slow-b", {{"start", {"sleep", "0.4"}}, {"stop", {"true"}}, {"status", {"false"}}});
  add_service("fails",
              {{"start", {"sh", "-c", "echo no disk >&2; exit 1"}}, {"stop", {"true"}}, {"status", {"false"}}});
  add_service("good", {{"exec", {ZELVO_STANDIN_PROGRAM, "--name", "good"}}});

  auto started = Clock::now();
  try {
    // "good" comes after the failing service and must be started all the same.
    services().threaded_service_op("start", {"slow-a", "fails", "slow-b", "good"});
    ADD_FAILURE() << "the failure was not passed on";
  } catch (const PlatformError& e) {
    EXPECT_NE(std::string(e.what()).find("fails"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("no disk"), std::string::npos) << e.what();
  }
  // Both slow starts ran at the same time, and every thread was joined before the error came.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(750));
  // "fails" ends almost at once, so an earlier return would mean the slow starts were not waited
  // for.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_TRUE(manager().is_running("good"));

  services().threaded_service_op("stop", {"good"});
  EXPECT_FALSE(manager().is_running("good"));
  EXPECT_THROW(services().threaded_service_op("explode", {"good"}), PlatformError);
  EXPECT_THROW(services().threaded_service_op("start", {"good", "unknown-service"}), PlatformError);
  // It was stopped above, so this call started it although the other name raised an error.
  EXPECT_TRUE(manager().is_running("good"));
  manager().stop("good");
}

// A stop begun on its own thread is waited for by whatever comes next for
// that service, or undone; a failed one is tried again by the next stop,
// which raises it.
TEST_F(ServicesTest, AStopBegunEarlyIsWaitedForByTheNextOperationOnTheService) {
  // The first file exists while the service is up, which is what its status command tests. The
  // second collects one line per finished start or stop, in order.
  const std::string up = dir / "slow.up", events = dir / "slow.events";
  add_service("slow", {{"start", {"sh", "-c", "touch " + up + "; echo started >>" + events}},
                       {"stop", {"sh", "-c", "sleep 0.3; rm " + up + "; echo stopped >>" + events}},
                       {"status", {"test", "-e", up}}});
  // Always reports itself running and never manages to stop.
  add_service("stuck",
              {{"start", {"true"}}, {"stop", {"sh", "-c", "echo still busy >&2; exit 3"}}, {"status", {"true"}}});
  LocalServices& early = local().services();

  // The first "started" comes from start_service and "stopped" from the stop begun early. Only
  // then may the operation add its own line: start and restart add "started", while stop adds
  // nothing because the begun stop already did the work.
  struct Case {
    const char* operation;
    bool running_after;
    const char* events_after;
  } cases[] = {
      {"start", true, "started\nstopped\nstarted\n"},
      {"restart", true, "started\nstopped\nstarted\n"},
      {"stop", false, "started\nstopped\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(events);
    services().start_service("slow");
    early.begin_stop("slow");
    early.begin_stop("slow");  // once begun, a second call adds nothing
    EXPECT_TRUE(early.stop_begun("slow")) << c.operation;
    services().threaded_service_op(c.operation, {"slow"});
    EXPECT_FALSE(early.stop_begun("slow")) << c.operation;
    EXPECT_EQ(manager().is_running("slow"), c.running_after) << c.operation;
    EXPECT_EQ(slurp(events), c.events_after) << c.operation;
    // Leaves the service stopped for the next round; any line this adds is removed with the events
    // file there.
    services().stop_service("slow");
  }

  // Undone, a stop begun early leaves the service as it was when it began.
  for (const bool ran : {true, false}) {
    // If it ran, undoing has to bring it up again; if it did not, undoing must not start it.
    if (ran) services().start_service("slow");
    early.begin_stop("slow");
    early.undo_begun_stop("slow");
    EXPECT_FALSE(early.stop_begun("slow")) << ran;
    EXPECT_EQ(manager().is_running("slow"), ran) << ran;
    services().stop_service("slow");
  }
  early.undo_begun_stop("slow");  // none begun: nothing happens
  EXPECT_FALSE(manager().is_running("slow"));

  // The failure happens on the other thread and stays there until stop_service raises it.
  early.begin_stop("stuck");
  try {
    services().stop_service("stuck");
    ADD_FAILURE() << "the failed stop was not raised";
  } catch (const PlatformError& e) {
    EXPECT_NE(std::string(e.what()).find("still busy"), std::string::npos) << e.what();
  }
  // A failed stop is no longer pending once it has been raised.
  EXPECT_FALSE(early.stop_begun("stuck"));
}

TEST_F(ServicesTest, EachRoleRunsItsServices) {
  const Constants& c = local().settings().consts;
  const std::vector<std::string> appliance = services().get_zelvo_services_list();
  // Running and enabled must agree: a role that does not run a service has to disable it too.
  auto expect = [&](const std::string& name, bool running, const std::string& why) {
    EXPECT_EQ(manager().is_running(name), running) << name << " " << why;
    EXPECT_EQ(manager().is_enabled(name), running) << name << " " << why;
  };

  services().handle_services_for_secondary("active", false, false);
  expect(c.POSTGRES_SERVICE, true, "active secondary");
  for (const auto& name : appliance) expect(name, true, "active secondary");
  EXPECT_FALSE(manager().is_running(c.HA_SERVICE));  // the join starts it itself

  services().handle_services_for_secondary("passive", false, false);
  expect(c.POSTGRES_SERVICE, true, "passive secondary");
  for (const auto& name : appliance) expect(name, false, "passive secondary");

  // The flag may arrive as text, and "yes" has to count as true.
  services().handle_services_for_secondary("passive", "yes", true);  // external database, as read
  expect(c.POSTGRES_SERVICE, false, "external database");

  // Null counts as no external database, so PostgreSQL, stopped just before, must come back.
  services().handle_services_for_takeover(nullptr, Value(true));
  expect(c.POSTGRES_SERVICE, true, "takeover");
  for (const auto& name : appliance) expect(name, true, "takeover");
  expect(c.HA_SERVICE, true, "takeover");

  services().stop_all_zelvo_services();
  for (const auto& name : appliance) EXPECT_FALSE(manager().is_running(name)) << name;
  EXPECT_TRUE(manager().is_running(c.POSTGRES_SERVICE));  // not an appliance service
  EXPECT_TRUE(manager().is_running(c.HA_SERVICE));
  services().start_all_zelvo_services();
  for (const auto& name : appliance) EXPECT_TRUE(manager().is_running(name)) << name;

  services().restart_service("php-fpm");
  EXPECT_TRUE(manager().is_running("php-fpm"));
}

// An active secondary's broker keeps its cluster's Erlang cookie when the node
// takes over, while the standalone configuration put back names the node's
// own: nodes joining it would check its broker with the wrong cookie.
TEST_F(ServicesTest, TheStandaloneOrPrimaryRoleNamesTheCookieTheBrokerRunsWith) {
  const Settings& settings = local().settings();
  const std::string conf = settings.consts.CONF_FILE;
  const Value standalone = {{"postgres", {{"pg_host", "localhost"}}},
                            {"rabbitmq", {{"mq_host", "node2"}, {"erlang_cookie", "OWNCOOKIE"}, {"mq_pwd", "own"}}}};
  platform().conf.update_current_config(standalone);

  // No cookie file yet (a broker never started): nothing is written.
  services().handle_services_for_takeover(false, Value(false));
  EXPECT_EQ(read_yaml_file(conf), standalone);

  std::filesystem::create_directories(settings.RABBITMQ_HOME);
  // The file ends in a newline, which must not become part of the cookie written to the
  // configuration.
  spit(erlang_cookie_path(settings), "CLUSTERCOOKIE\n");
  ASSERT_TRUE(give_to(erlang_cookie_path(settings), settings.RABBITMQ_USER));  // as the broker keeps it
  services().handle_services_for_takeover(false, Value(false));
  Value expected = standalone;
  expected["rabbitmq"]["erlang_cookie"] = "CLUSTERCOOKIE";
  EXPECT_EQ(read_yaml_file(conf), expected);  // only the cookie changed
  EXPECT_EQ(mode_of(conf), 0600u);
  EXPECT_EQ(read_erlang_cookie(settings), "CLUSTERCOOKIE");  // the broker is left as it runs
  // The cookie is a secret shared by the cluster's brokers, so it must not appear in the log.
  EXPECT_EQ(slurp(settings.HA_LOG_FILE).find("CLUSTERCOOKIE"), std::string::npos);

  // A configuration without a broker section is left alone.
  const Value no_broker = {{"postgres", {{"pg_host", "localhost"}}}};
  // The cookie file is still there, so only the absent section keeps the cookie out; a "rabbitmq"
  // section must not be created for it.
  platform().conf.update_current_config(no_broker);
  services().handle_services_for_takeover(false, Value(true));
  EXPECT_EQ(read_yaml_file(conf), no_broker);
}

}  // namespace
}  // namespace ha::platform::local::testing

namespace ha::platform::local::testing {
namespace {

// PostgreSQL's own entry: pg_ctl run as the PostgreSQL account, on a database
// made for the test in its folder, on a port of its own.
TEST_F(ServicesTest, PostgresqlRunsThroughPgCtlAsItsAccount) {
  const Settings appliance = load_settings(settings_file);
  const std::string initdb = appliance.PG_BIN_DIR + "/initdb";
  if (!std::filesystem::exists(initdb)) GTEST_SKIP() << "no PostgreSQL server here";

  ::chmod(dir.path().c_str(), 0755);  // the account must reach its folder
  const std::string pg = dir / "pgsql";
  std::filesystem::create_directories(pg);
  // initdb refuses to run as root and needs a folder it can write to, so the folder goes to the
  // account that runs it.
  RunResult chown = run_command({.argv = {"chown", "postgres:postgres", pg}});
  ASSERT_EQ(chown.result.code, 0);
  RunResult made =
      run_command({.argv = {initdb, "-N", "-D", pg + "/data", "-A", "trust", "-U", "postgres"}, .user = "postgres"});
  ASSERT_EQ(made.result.code, 0) << made.result.err;
  // A port no other test uses, and nothing listening beyond a socket in the folder.
  const int port = 20000 + ::getpid() % 20000;
  // Settings in this file override those initdb wrote to postgresql.conf. Empty listen_addresses
  // turns TCP off, but the port still matters because it is part of the socket's file name.
  spit(pg + "/data/postgresql.auto.conf",
       "port = " + std::to_string(port) + "\nlisten_addresses = ''\nunix_socket_directories = '" + pg + "'\n");

  Value doc = settings_document(dir);
  // Without an entry in the settings the built-in one applies, which is the one under test.
  doc["SERVICES"].erase("postgresql");
  doc["PG_DATA_DIR"] = pg + "/data";
  doc["PG_LOG_FILE"] = pg + "/postgresql.log";
  write_yaml_file(settings_file, doc);

  auto started = std::chrono::steady_clock::now();
  services().enable_and_start_service("postgresql");
  EXPECT_TRUE(manager().is_running("postgresql"));
  EXPECT_TRUE(manager().is_enabled("postgresql"));
  // A host that is a path means the socket's folder. Exit code 0 says the server accepts
  // connections; nothing waits in between, so the start must return only when the server is ready.
  RunResult ready = run_command({.argv = {appliance.PG_BIN_DIR + "/pg_isready", "-h", pg, "-p", std::to_string(port)}});
  EXPECT_EQ(ready.result.code, 0) << ready.result.out << ready.result.err << slurp(pg + "/postgresql.log");
  services().stop_service("postgresql");
  EXPECT_FALSE(manager().is_running("postgresql"));
  // Covers the start, the readiness check and the stop together.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_NE(slurp(pg + "/postgresql.log").find("database system is ready"), std::string::npos);
}

}  // namespace
}  // namespace ha::platform::local::testing
