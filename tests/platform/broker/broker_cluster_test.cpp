// vqadm mq and the broker operations against two real RabbitMQ nodes on this
// host: their own node names, ports, data folders and epmd, bound to loopback,
// run as the rabbitmq account. Starting two brokers takes seconds, so one
// scenario runs them through join, forget, leave and flush in turn.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/platform/platform_fixture.h"
#include "tools/vqadm/cli.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/broker/broker.h"
#include "utilities/ha/platform/local/broker/broker_membership.h"
#include "utilities/ha/platform/local/broker/rabbitmqctl.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/console.h"
#include "utilities/ha/platform/local/host/files.h"

namespace ha::platform::local::testing {
namespace {

// Ports nobody listens on now: bound together, so they differ, then released.
std::vector<int> free_ports(int count) {
  std::vector<int> fds, ports;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no free port");
    fds.push_back(fd);
    ports.push_back(ntohs(a.sin_port));
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

bool process_is(pid_t pid, const std::string& program) {
  if (pid <= 0) return false;
  std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.find(program) != std::string::npos;
}

void kill_pid_file(const std::string& pid_file, const std::string& program) {
  long pid = std::atol(slurp(pid_file).c_str());
  if (process_is(static_cast<pid_t>(pid), program)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void chown_to(const std::string& path, const passwd& account) {
  if (::chown(path.c_str(), account.pw_uid, account.pw_gid) != 0) throw std::runtime_error("cannot chown " + path);
}

struct Node {
  TempDir dir;
  std::string name, cookie, home, settings_file, conf_file;
  int amqp_port = 0, dist_port = 0;
  std::unique_ptr<LocalPlatform> local;

  Rabbitmqctl ctl() { return Rabbitmqctl(local->settings(), local->logging()); }
  Broker& mq() { return local->platform().mq; }
  ClusterStatus status() { return ctl().cluster_status(); }
  std::string log() { return slurp(local->settings().HA_LOG_FILE); }
};

class BrokerClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the brokers run as the rabbitmq account: needs root";
    account = ::getpwnam("rabbitmq");
    const Settings defaults;
    if (!account || ::access(defaults.RABBITMQ_SERVER.c_str(), X_OK) != 0 ||
        ::access(defaults.RABBITMQCTL.c_str(), X_OK) != 0 || !is_file_executable("/usr/bin/epmd"))
      GTEST_SKIP() << "RabbitMQ is not installed";

    const std::vector<int> ports = free_ports(5);
    epmd_port = ports[4];
    const std::string tag = "zt" + std::to_string(::getpid());
    for (int i = 0; i < 2; ++i)
      make_node(nodes[i], tag + (i == 0 ? "a" : "b") + "@localhost", ports[2 * i], ports[2 * i + 1]);
    start_epmd();

    std::exception_ptr failures[2];
    std::thread starts[2];
    for (int i = 0; i < 2; ++i)
      starts[i] = std::thread([this, i, &failures] {
        try {
          nodes[i].local->service_manager().start(kBrokerService);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    for (auto& t : starts) t.join();
    for (auto& f : failures)
      if (f) std::rethrow_exception(f);
  }

  void TearDown() override {
    ::unsetenv(kSettingsPathVariable);
    std::thread stops[2];
    for (int i = 0; i < 2; ++i)
      stops[i] = std::thread([this, i] {
        Node& n = nodes[i];
        if (!n.local) return;
        try {
          n.local->service_manager().stop(kBrokerService);
        } catch (...) {
        }
        kill_pid_file(n.local->settings().RABBITMQ_PID_FILE, "beam");
      });
    for (auto& t : stops) t.join();
    // What the brokers were asked, for a failure's diagnosis.
    if (HasFailure())
      for (Node& n : nodes)
        if (n.local) std::cerr << "--- HA log of " << n.name << ":\n" << n.log();
    if (process_is(epmd_pid, "epmd")) ::kill(epmd_pid, SIGKILL);
  }

  static bool is_file_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

  void make_node(Node& n, const std::string& name, int amqp_port, int dist_port) {
    n.name = name;
    n.amqp_port = amqp_port;
    n.dist_port = dist_port;
    n.cookie = "ZT" + random_hex(10);
    // The broker account reaches its folders through ours.
    std::filesystem::permissions(n.dir.path(), std::filesystem::perms(0755));
    n.home = n.dir / "home";
    for (const char* folder : {"home", "mnesia", "log"}) {
      std::filesystem::create_directories(n.dir / folder);
      chown_to(n.dir / folder, *account);
    }
    spit(n.dir / "rabbitmq.conf", "listeners.tcp.default = 127.0.0.1:" + std::to_string(amqp_port) + "\n");
    spit(n.dir / "enabled_plugins", "[].\n");
    spit(n.dir / "env.conf",
         "NODENAME=" + name + "\nNODE_IP_ADDRESS=127.0.0.1\nNODE_PORT=" + std::to_string(amqp_port) +
             "\nDIST_PORT=" + std::to_string(dist_port) + "\nERL_EPMD_PORT=" + std::to_string(epmd_port) +
             "\nERL_EPMD_ADDRESS=127.0.0.1\n" + "MNESIA_BASE=" + (n.dir / "mnesia") + "\nLOG_BASE=" + (n.dir / "log") +
             "\nPID_FILE=" + (n.home + "/rabbit.pid") + "\nCONFIG_FILE=" + (n.dir / "rabbitmq") +
             "\nENABLED_PLUGINS_FILE=" + (n.dir / "enabled_plugins") +
             "\nSERVER_ADDITIONAL_ERL_ARGS=\"-kernel inet_dist_use_interface {127,0,0,1}\"\n");

    Value doc = settings_document(n.dir);
    doc["SERVICES"].erase(kBrokerService);
    doc["RABBITMQ_HOME"] = n.home;
    doc["RABBITMQ_PID_FILE"] = n.home + "/rabbit.pid";
    doc["RABBITMQ_CONF_ENV_FILE"] = n.dir / "env.conf";
    doc["SERVICE_STOP_TIMEOUT"] = 30;
    n.settings_file = n.dir / "platform.yml";
    write_yaml_file(n.settings_file, doc);
    n.local = std::make_unique<LocalPlatform>(load_settings(n.settings_file));
    write_erlang_cookie(n.local->settings(), n.cookie);

    n.conf_file = n.local->settings().consts.CONF_FILE;
    std::filesystem::create_directories(std::filesystem::path(n.conf_file).parent_path());
    n.local->conf().update_current_config(Value{
        {POSTGRES_SECTION, {{PG_HOST, "localhost"}, {PG_PWD, "unused"}}},
        {MQ_SECTION,
         {{MQ_HOST, "localhost"},
          {NODENAME, name},
          {ERLANG_COOKIE, n.cookie},
          {MQ_TLS_PORT, amqp_port},
          {MQ_PWD, "pw-" + random_hex(8)}}},
    });
  }

  void start_epmd() {
    Command c{.argv = {"/usr/bin/epmd", "-address", "127.0.0.1", "-port", std::to_string(epmd_port)},
              .user = "rabbitmq",
              .cwd = "/",
              .detach = true};
    epmd_pid = run_command(c).pid;
    for (int i = 0; i < 400 && !can_connect_tcp("127.0.0.1", epmd_port, 100); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(can_connect_tcp("127.0.0.1", epmd_port, 100)) << "epmd did not start";
  }

  // Runs vqadm as that node does.
  int vqadm(Node& n, const std::vector<std::string>& args) {
    ::setenv(kSettingsPathVariable, n.settings_file.c_str(), 1);
    out.str("");
    err.str("");
    return vqadm::main_with(args, out, err);
  }

  std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<std::string> both() { return sorted({nodes[0].name, nodes[1].name}); }

  const passwd* account = nullptr;
  int epmd_port = 0;
  pid_t epmd_pid = -1;
  Node nodes[2];
  std::ostringstream out, err;
};

TEST_F(BrokerClusterTest, TwoBrokersJoinForgetLeaveAndFlushThroughVqadm) {
  Node& a = nodes[0];
  Node& b = nodes[1];
  const auto began = std::chrono::steady_clock::now();
  // Requirements, as the joining node checks them.
  const int closed_port = free_ports(1).front();
  EXPECT_TRUE(b.mq().validate_rabbitmq_cluster_requirements("localhost", a.name, a.cookie, a.amqp_port));
  // Without a primary host (a standalone primary's configuration), the node name's host is checked.
  EXPECT_FALSE(b.mq().validate_rabbitmq_cluster_requirements(nullptr, a.name, "WRONGCOOKIE", a.amqp_port));
  EXPECT_FALSE(b.mq().validate_rabbitmq_cluster_requirements("localhost", a.name, a.cookie, closed_port));
  EXPECT_NE(b.log().find("does not answer with the cluster's Erlang cookie"), std::string::npos) << b.log();
  EXPECT_EQ(b.log().find(a.cookie), std::string::npos) << "the cookie reached the log";

  // The light client answers for a node that takes its cookie, and for no other;
  // without it, rabbitmqctl gives the same names.
  {
    PrivateCookieHome with_a(b.local->settings(), a.cookie), wrong(b.local->settings(), "WRONGCOOKIE");
    EXPECT_EQ(b.ctl().quick_node_answer(a.name, with_a.path()), a.name) << b.log();
    EXPECT_EQ(b.ctl().quick_node_answer(a.name, wrong.path()), "");
    EXPECT_EQ(b.ctl().quick_node_answer("nobody@localhost"), "");
  }
  EXPECT_EQ(b.ctl().local_node_name(), b.name);
  Settings without_erl_call = b.local->settings();
  without_erl_call.ERL_CALL = b.dir / "no-erl_call";
  EXPECT_EQ(Rabbitmqctl(without_erl_call, b.local->logging()).local_node_name(), b.name);

  // Join: b takes the primary a's cookie, restarts, and joins a's cluster.
  const std::string primary_conf = b.dir / "primary.conf";
  b.local->conf().update_current_config(a.local->conf().read_config_file(), primary_conf);
  ASSERT_EQ(vqadm(b, {"mq", "join-cluster", "--config-file", primary_conf}), 0) << out.str() << err.str();
  EXPECT_NE(out.str().find("is a member of the cluster of " + a.name), std::string::npos) << out.str();
  const ClusterStatus seen = a.status();
  EXPECT_EQ(sorted(seen.nodes), both());
  EXPECT_EQ(sorted(seen.running), both());
  EXPECT_EQ(read_erlang_cookie(b.local->settings()), a.cookie);
  struct stat st;
  ASSERT_EQ(::stat(erlang_cookie_path(b.local->settings()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_uid, account->pw_uid);

  // The policy and the password hold cluster-wide.
  b.mq().create_mq_ha_policies();
  EXPECT_NE(a.ctl().checked({"list_policies"}, "policies").find("ha-all"), std::string::npos);
  const std::string user = a.local->settings().RABBITMQ_APP_USER;
  // The account is created first, then its password changed.
  for (const char* password : {"first-Pw-1", "second-Pw-2"}) {
    Value config = a.local->conf().read_config_file();
    config[MQ_SECTION][MQ_PWD] = password;
    a.mq().sync_local_mq_password(config);
  }
  EXPECT_EQ(b.ctl().run({"authenticate_user", user}, {.input = "second-Pw-2\n"}).code, 0);
  EXPECT_NE(b.ctl().run({"authenticate_user", user}, {.input = "first-Pw-1\n"}).code, 0);
  EXPECT_EQ(a.log().find("second-Pw-2"), std::string::npos) << "the password reached the log";
  b.mq().refresh_mq_certs();

  // Forget: refused while b's broker runs and for a's own; then b stops and is forgotten.
  EXPECT_EQ(vqadm(a, {"mq", "forget-node", "--nodename", b.name, "--no-interaction"}), 1);
  EXPECT_NE(err.str().find("still runs"), std::string::npos) << err.str();
  EXPECT_EQ(vqadm(a, {"mq", "forget-node", "--nodename", a.name, "--no-interaction"}), 1);
  EXPECT_NE(err.str().find("own broker"), std::string::npos) << err.str();
  b.ctl().checked({"stop_app"}, "stop_app");
  EXPECT_FALSE(b.mq().is_local_rabbitmq_app_running());
  ASSERT_EQ(vqadm(a, {"mq", "forget-node", "--nodename", b.name, "--no-interaction"}), 0) << err.str();
  EXPECT_EQ(a.status().nodes, std::vector<std::string>{a.name});
  EXPECT_EQ(vqadm(a, {"mq", "forget-node", "--nodename", b.name, "--no-interaction"}), 0) << err.str();
  EXPECT_NE(out.str().find("nothing to forget"), std::string::npos) << out.str();

  // Leave: the forgotten b joins again (the cookie is a's already), declines once, then leaves.
  ASSERT_EQ(vqadm(b, {"mq", "join-cluster", "--config-file", primary_conf}), 0) << err.str();
  EXPECT_EQ(out.str().find("Erlang cookie"), std::string::npos) << out.str();
  std::istringstream no("no\n");
  std::ostringstream shown, said;
  LocalConsole console(b.local->logging(), no, shown, said);
  EXPECT_EQ(leave_broker_cluster(*b.local, true, console, shown, said), 1);
  EXPECT_NE(said.str().find("leaves its cluster"), std::string::npos) << said.str();
  EXPECT_EQ(sorted(b.status().nodes), both());
  ASSERT_EQ(vqadm(b, {"mq", "leave-cluster", "--no-interaction"}), 0) << err.str();
  EXPECT_EQ(a.status().nodes, std::vector<std::string>{a.name});
  EXPECT_EQ(vqadm(b, {"mq", "leave-cluster", "--no-interaction"}), 0) << err.str();
  EXPECT_NE(out.str().find("nothing to leave"), std::string::npos) << out.str();

  // Flush: a's account goes, its broker runs on.
  a.mq().flush_rabbitmq_database();
  EXPECT_TRUE(a.mq().is_local_rabbitmq_app_running());
  EXPECT_EQ(a.ctl().checked({"list_users"}, "users").find(user), std::string::npos);

  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  RecordProperty("scenario_seconds", std::to_string(seconds));
}

TEST_F(BrokerClusterTest, ABrokerForgottenWhileItWasDownJoinsAgain) {
  Node& a = nodes[0];
  Node& b = nodes[1];
  const std::string primary_conf = b.dir / "primary.conf";
  b.local->conf().update_current_config(a.local->conf().read_config_file(), primary_conf);
  ASSERT_EQ(vqadm(b, {"mq", "join-cluster", "--config-file", primary_conf}), 0) << out.str() << err.str();
  // b's whole broker stops (its host went down); a forgets it, as a takeover does.
  b.local->service_manager().stop(kBrokerService);
  ASSERT_EQ(vqadm(a, {"mq", "forget-node", "--nodename", b.name, "--no-interaction"}), 0) << err.str();
  // b still counts a as its peer, a no longer counts b: b's broker cannot start
  // on its state. The join moves that state aside and joins afresh.
  ASSERT_EQ(vqadm(b, {"mq", "join-cluster", "--config-file", primary_conf}), 0) << out.str() << err.str();
  EXPECT_NE(out.str().find("that state is moved aside to " + (b.dir / "mnesia/" + b.name) + ".before-join-"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("is a member of the cluster of " + a.name), std::string::npos) << out.str();
  EXPECT_EQ(sorted(a.status().running), both());
  EXPECT_TRUE(b.mq().is_local_rabbitmq_app_running());
}

TEST_F(BrokerClusterTest, ABrokerWaitingForAPeerThatIsGoneIsFlushedWithinItsStartLimit) {
  Node& a = nodes[0];
  Node& b = nodes[1];
  const std::string primary_conf = b.dir / "primary.conf";
  b.local->conf().update_current_config(a.local->conf().read_config_file(), primary_conf);
  ASSERT_EQ(vqadm(b, {"mq", "join-cluster", "--config-file", primary_conf}), 0) << out.str() << err.str();
  // a stops first, b last: a started alone waits minutes for b's tables, as a
  // passive node's broker that still counts a dead primary does in a takeover.
  a.local->service_manager().stop(kBrokerService);
  b.local->service_manager().stop(kBrokerService);
  // Short beside the minutes it would wait, long enough for a fresh start on a loaded machine.
  a.local->settings().MQ_START_TIMEOUT = 25;
  EXPECT_NO_THROW(a.mq().flush_rabbitmq_database());
  EXPECT_TRUE(a.mq().is_local_rabbitmq_app_running());
  EXPECT_EQ(a.status().running, std::vector<std::string>{a.name});
  EXPECT_NE(a.log().find("The local broker does not start"), std::string::npos);
}

}  // namespace
}  // namespace ha::platform::local::testing
