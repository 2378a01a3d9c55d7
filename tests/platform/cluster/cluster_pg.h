// A throwaway PostgreSQL server for the command-queue tests: initdb without
// fsync into a folder of its own, on a free loopback port, password login
// only. A guardian stops it and removes its folder once the test process is
// gone, however it ended.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/files.h"

namespace ha::platform::local::testing {

inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class TestPostgres {
 public:
  TestPostgres() : port_(free_loopback_port()), password_(random_hex(12)) {
    std::string pattern = "/tmp/ha-cluster-pg-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    run({"chown", "postgres:postgres", dir_});
    const std::string pwfile = dir_ + "/pw";
    Command write_pw;
    write_pw.argv = {"/bin/sh", "-c", "umask 077; cat > \"$0\"", pwfile};
    write_pw.user = "postgres";
    write_pw.input = password_;
    check(run_command(write_pw).result, "password file");
    check(as_postgres({kBin + "initdb", "-N", "-D", data(), "-U", "postgres", "--auth-local=trust",
                       "--auth-host=scram-sha-256", "--pwfile=" + pwfile}),
          "initdb");
    check(as_postgres({kBin + "pg_ctl", "-D", data(), "-l", dir_ + "/server.log", "-w", "-o",
                       "-p " + std::to_string(port_) + " -k " + dir_ + " -c listen_addresses=127.0.0.1 -c fsync=off",
                       "start"}),
          "pg_ctl start");
    // The guardian: when this process is gone, so is the server.
    Command guard;
    guard.argv = {"/bin/sh",
                  "-c",
                  "while kill -0 \"$0\" 2>/dev/null; do sleep 1; done; "
                  "runuser -u postgres -- \"$1\"pg_ctl -D \"$2\" -m immediate stop; rm -rf \"$3\"",
                  std::to_string(::getpid()),
                  kBin,
                  data(),
                  dir_};
    guard.detach = true;
    run_command(guard);
  }
  ~TestPostgres() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestPostgres(const TestPostgres&) = delete;
  TestPostgres& operator=(const TestPostgres&) = delete;

  void stop() { as_postgres({kBin + "pg_ctl", "-D", data(), "-m", "immediate", "-w", "stop"}); }

  int port() const { return port_; }
  // Settings of a local platform whose own database server this is.
  Value settings() const {
    return Value{{"PG_LOCAL_HOST", "127.0.0.1"}, {"PG_LOCAL_PORT", port_}, {"PG_DATABASE", "postgres"}};
  }
  const std::string& password() const { return password_; }
  // The POSTGRES_SECTION of a node whose database this is.
  Value pg_config() const {
    return Value{{PG_HOST, "127.0.0.1"}, {PG_PORT, port_}, {PG_PWD, password_}, {PG_EXTERNAL, false}};
  }
  // Runs SQL through psql as the superuser; its output.
  std::string psql(const std::string& sql) const {
    Command c;
    c.argv = {"psql",      "-X",       "-q",
              "-t",        "-A",       "-h",
              "127.0.0.1", "-p",       std::to_string(port_),
              "-U",        "postgres", "-d",
              "postgres",  "-v",       "ON_ERROR_STOP=1",
              "-c",        sql};
    c.env = {{"PGPASSWORD", password_}};
    const CommandResult r = run_command(c).result;
    check(r, "psql");
    return r.out;
  }

 private:
  inline static const std::string kBin = "/usr/lib/postgresql/15/bin/";
  std::string data() const { return dir_ + "/data"; }
  static CommandResult run(std::vector<std::string> argv) {
    Command c;
    c.argv = std::move(argv);
    return run_command(c).result;
  }
  CommandResult as_postgres(std::vector<std::string> argv) const {
    Command c;
    c.argv = std::move(argv);
    c.user = "postgres";
    c.cwd = dir_;
    return run_command(c).result;
  }
  static void check(const CommandResult& r, const std::string& what) {
    if (r.code != 0) throw std::runtime_error(what + " failed: " + r.err + r.out);
  }

  int port_;
  std::string password_;
  std::string dir_;
};

}  // namespace ha::platform::local::testing
