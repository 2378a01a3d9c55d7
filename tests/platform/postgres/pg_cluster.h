// Real PostgreSQL servers for the platform tests.
//
// Every cluster lives under one per-process folder in /tmp, owned by the
// PostgreSQL account, on a free loopback port. A guardian process, started with
// the first cluster, waits for the test process to go away by any path (normal
// end, failed assertion, crash, kill) and then stops every server still running
// under that folder and removes it.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <vector>

#include "utilities/ha/platform/common.h"
#include "utilities/ha/platform/local/postgres/pg_settings.h"

namespace ha::testing {

using platform::Value;

// Runs a program (without a shell) and returns its exit code; output goes to `output` when given.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);
// The same as the PostgreSQL account.
int run_as_postgres(const std::vector<std::string>& argv, std::string* output = nullptr);

// The per-process folder (created, with its guardian, on first use).
const std::string& pg_test_base();
// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port();

class PgCluster {
 public:
  // initdb into <base>/<name>/data: superuser "postgres" with a password, the
  // "das" database, replication settings, SCRAM for 127.0.0.1 and ::1.
  // Without `tcp` only the socket is open, so TCP clients get in only through the allow-list.
  explicit PgCluster(const std::string& name, bool start = true, bool tcp = true);
  ~PgCluster();

  void start();
  void stop();
  bool running();

  const std::string& name() const { return name_; }
  const std::string& dir() const { return dir_; }
  std::string data_dir() const { return dir_ + "/data"; }
  std::string log_file() const { return dir_ + "/server.log"; }
  int port() const { return port_; }
  const std::string& password() const { return password_; }
  // Where the test's own connections go: 127.0.0.1, or the socket directory without TCP access.
  std::string admin_host() const { return tcp_ ? "127.0.0.1" : dir_; }

  // The POSTGRES_SECTION of a node whose database this is.
  Value pg_config() const;
  // Settings of a local platform for which this is the node's own server.
  platform::local::PgSettings settings() const;
  // Everything the server logged so far (the start-up log of pg_ctl -l).
  std::string server_log() const;

 private:
  std::string name_, dir_, password_;
  int port_;
  bool tcp_;
};

// A console that records what it is given.
class RecordingConsole : public platform::Console {
 public:
  RecordingConsole();
  void print_error(const std::string& text) override { errors.push_back(text); }
  void print_warning(const std::string& text) override { warnings.push_back(text); }
  void print_note(const std::string& text) override { notes.push_back(text); }
  std::string take_yes_no_input(const std::optional<std::string>&, const std::optional<std::string>&) override {
    return "";
  }
  void write_stdout(const std::string& text) override { out.push_back(text); }
  std::shared_ptr<spdlog::logger> get_ha_logger(const std::string&) override { return logger; }

  // Log lines as "level: text".
  std::vector<std::string> log_lines() const;
  bool logged(const std::string& level, const std::string& part) const;

  std::vector<std::string> errors, warnings, notes, out;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<std::vector<std::string>> lines;
};

}  // namespace ha::testing
