#include "tests/platform/postgres/pg_cluster.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/postgres/pg_connection.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"

namespace ha::testing {

namespace {

void close_from(unsigned first) { syscall(SYS_close_range, first, ~0U, 0); }

void must(const std::vector<std::string>& argv, bool as_postgres) {
  std::string out;
  int rc = as_postgres ? run_as_postgres(argv, &out) : run_program(argv, &out);
  if (rc != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + line + "\n" + out);
  }
}

// Started once: waits for the test process to end, then stops what runs under `base` and removes it.
void start_guardian(const std::string& base) {
  static const char* script = R"(cat >/dev/null
base=$1
pids=
for f in $(find "$base" -maxdepth 6 -name postmaster.pid 2>/dev/null); do
  pid=$(head -n 1 "$f")
  case "$pid" in ''|*[!0-9]*) continue;; esac
  if tr '\0' ' ' < /proc/$pid/cmdline 2>/dev/null | grep -q postgres; then
    kill -QUIT "$pid" 2>/dev/null; pids="$pids $pid"
  fi
done
i=0
while [ $i -lt 100 ]; do
  alive=
  for p in $pids; do kill -0 "$p" 2>/dev/null && alive=1; done
  [ -z "$alive" ] && break
  sleep 0.1; i=$((i+1))
done
for p in $pids; do kill -KILL "$p" 2>/dev/null; done
rm -rf "$base"
)";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setsid();
    dup2(fds[0], 0);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    close_from(3);
    execl("/bin/sh", "sh", "-c", script, "pg-test-guardian", base.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  // fds[1] stays open, close-on-exec, for the life of this process: its end is the guardian's signal.
}

}  // namespace

int run_program(const std::vector<std::string>& argv, std::string* output) {
  auto r = platform::local::run_command({.argv = argv, .cwd = "/tmp"}).result;
  if (output != nullptr) *output = r.out + r.err;
  return r.code;
}

int run_as_postgres(const std::vector<std::string>& argv, std::string* output) {
  // pg_ctl start leaves the server behind: its output goes to a file, never to our pipes.
  bool starts = !argv.empty() && argv.back() == "start";
  std::string log = pg_test_base() + "/tools.log";
  auto r =
      platform::local::run_command(
          {.argv = argv, .user = "postgres", .cwd = "/tmp", .output_file = starts ? std::optional(log) : std::nullopt})
          .result;
  if (output != nullptr) *output = r.out + r.err;
  return r.code;
}

const std::string& pg_test_base() {
  static const std::string base = [] {
    char tmpl[] = "/tmp/pg_platform_tests.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    chmod(tmpl, 0755);
    std::string dir(tmpl);
    start_guardian(dir);
    return dir;
  }();
  return base;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

PgCluster::PgCluster(const std::string& name, bool start_now, bool tcp)
    : name_(name),
      dir_(pg_test_base() + "/" + name),
      password_("pw-" + name + "-Secr3t"),
      port_(free_port()),
      tcp_(tcp) {
  using platform::local::account_ids;
  using platform::local::write_file_atomic;
  auto owner = account_ids("postgres");
  if (mkdir(dir_.c_str(), 0700) != 0) throw std::runtime_error("cannot create " + dir_);
  if (chown(dir_.c_str(), owner.uid, owner.gid) != 0) throw std::runtime_error("cannot chown " + dir_);
  std::string pwfile = dir_ + "/initdb.pw";
  write_file_atomic(pwfile, password_ + "\n", 0600, owner);
  must({"/usr/lib/postgresql/15/bin/initdb", "-D", data_dir(), "-U", "postgres", "--pwfile=" + pwfile, "-E", "UTF8",
        "--no-sync", "--no-instructions", "-A", "scram-sha-256"},
       true);
  unlink(pwfile.c_str());

  std::string conf = *platform::local::read_file_if_exists(data_dir() + "/postgresql.conf");
  conf += "\n# platform tests\nport = " + std::to_string(port_) +
          "\nlisten_addresses = '127.0.0.1,127.0.0.2'\nunix_socket_directories = '" + dir_ +
          "'\nwal_level = replica\nwal_log_hints = on\nwal_keep_size = '128MB'\nmax_wal_senders = 10\n"
          "max_replication_slots = 10\nhot_standby = on\nfsync = off\nsynchronous_commit = off\n"
          "shared_buffers = '16MB'\nlog_statement = 'all'\nlog_connections = on\n";
  write_file_atomic(data_dir() + "/postgresql.conf", conf, 0600, owner);
  std::string hba = "local   all          all                    scram-sha-256\n";
  if (tcp) {
    hba +=
        "host    all          all    127.0.0.1/32    scram-sha-256\n"
        "host    replication  all    127.0.0.1/32    scram-sha-256\n"
        "host    all          all    ::1/128         scram-sha-256\n"
        "host    replication  all    ::1/128         scram-sha-256\n";
  }
  write_file_atomic(data_dir() + "/pg_hba.conf", hba, 0600, owner);
  if (start_now) {
    start();
    platform::local::ConnParams p{admin_host(), std::to_string(port_), "postgres", password_, "postgres", 10};
    platform::local::PgConnection conn(p);
    conn.exec("CREATE DATABASE das");
  }
}

PgCluster::~PgCluster() {
  try {
    if (running()) stop();
  } catch (...) {
    // The guardian stops whatever is left.
  }
}

void PgCluster::start() {
  must({"/usr/lib/postgresql/15/bin/pg_ctl", "-D", data_dir(), "-l", log_file(), "-w", "-t", "60", "start"}, true);
}

void PgCluster::stop() {
  must({"/usr/lib/postgresql/15/bin/pg_ctl", "-D", data_dir(), "-m", "fast", "-w", "-t", "60", "stop"}, true);
}

bool PgCluster::running() {
  return run_as_postgres({"/usr/lib/postgresql/15/bin/pg_ctl", "-D", data_dir(), "status"}) == 0;
}

Value PgCluster::pg_config() const {
  return {{"pg_host", admin_host()}, {"pg_port", port_}, {"pg_pwd", password_}, {"pg_external", false}};
}

platform::local::PgSettings PgCluster::settings() const {
  platform::local::PgSettings s;
  s.data_dir = data_dir();
  s.local_host = admin_host();
  s.local_port = port_;
  s.default_port = port_;
  s.connect_timeout = 5;
  s.remote_connect_timeout = 2;
  s.server_timeout = 60;
  s.list_nodes_file = dir_ + "/list_nodes.json";
  s.join_backup_dir = dir_ + "/join_backup";
  s.join_flag_file = dir_ + "/joincluster_in_progress";
  s.node_config_file = dir_ + "/zelvo.yml";
  s.discarded_data_dir = dir_ + "/discarded_data";
  s.rejoin_sql_file = dir_ + "/ha/rejoin_cluster_tables.sql";
  s.primary_passfile = dir_ + "/primary.pgpass";
  s.server_log = log_file();
  s.mq_cert_dir = dir_ + "/mq_certs";
  return s;
}

std::string PgCluster::server_log() const { return platform::local::read_file_if_exists(log_file()).value_or(""); }

// ---- console ----

namespace {

class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineSink(std::shared_ptr<std::vector<std::string>> lines) : lines_(std::move(lines)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string level = spdlog::level::to_string_view(msg.level).data();
    if (getenv("PG_TEST_TRACE")) {
      auto t = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 100000;
      fprintf(stderr, "[%05ld] %s: %.200s\n", static_cast<long>(t), level.c_str(),
              std::string(msg.payload.data(), msg.payload.size()).c_str());
    }
    lines_->push_back(level + ": " + std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

}  // namespace

RecordingConsole::RecordingConsole() : lines(std::make_shared<std::vector<std::string>>()) {
  logger = std::make_shared<spdlog::logger>("pg-test", std::make_shared<LineSink>(lines));
  logger->set_level(spdlog::level::trace);
}

std::vector<std::string> RecordingConsole::log_lines() const { return *lines; }

bool RecordingConsole::logged(const std::string& level, const std::string& part) const {
  for (const auto& l : *lines) {
    if (l.rfind(level + ": ", 0) == 0 && l.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace ha::testing

#include "tests/platform/postgres/pg_node.h"

namespace ha::testing {

PgCluster& shared_cluster(const std::string& name, bool tcp) {
  static std::map<std::string, std::unique_ptr<PgCluster>> clusters;
  auto& c = clusters[name];
  if (!c) c = std::make_unique<PgCluster>(name, true, tcp);
  return *c;
}

platform::local::PgConnection admin(const PgCluster& cluster, const std::string& host) {
  return platform::local::PgConnection(platform::local::ConnParams{host.empty() ? cluster.admin_host() : host,
                                                                   std::to_string(cluster.port()), "postgres",
                                                                   cluster.password(), "das", 5});
}

}  // namespace ha::testing
