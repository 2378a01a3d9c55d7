// Commands, console, logging, time, names, files and flags of the node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "utilities/ha/platform/value.h"

namespace ha::platform {

// What a command gave back; a code other than 0 is failure.
struct CommandResult {
  int code = 0;
  std::string out;
  std::string err;
};

// The keywords of `execute_cmd`; an unset one takes the platform's default:
// ignore_failure false (a failure is logged; the result comes back anyway),
// is_blocking true, use_shell true.
struct ExecOptions {
  std::optional<bool> ignore_failure;
  std::optional<bool> is_blocking;
  std::optional<bool> use_shell;
};

class Host {
 public:
  virtual ~Host() = default;

  // Runs a command line: through "/bin/sh -c" by default, or, with use_shell
  // false, split into words and run directly. A blocking command never throws
  // for a non-zero code; a non-blocking one is detached and gives code 0.
  virtual CommandResult execute_cmd(const std::string& command_line, const ExecOptions& options = {}) = 0;
  // Runs an argument vector without a shell: for every command that carries a
  // name, host or path from outside.
  virtual CommandResult execute_cmd(const std::vector<std::string>& argv, const ExecOptions& options = {}) = 0;
  virtual CommandResult clear_api_cache() = 0;
  virtual CommandResult clear_api_cache_with_retries(int retries) = 0;

  // Time and names.
  virtual std::string get_ha_format_timestamp() = 0;
  virtual std::string get_fqdn() = 0;
  // Refuses (by an error or an exit) a primary whose version does not match.
  virtual void validate_version(const Value& primary_server) = 0;
  // Stops the operation (by an error or an exit) for a list that holds
  // anything but host names, addresses or empty items.
  virtual void validate_hostnames(const std::vector<std::string>& hosts) = 0;
  virtual void sleep(double seconds) = 0;
  // 32 lower-case hexadecimal digits of a new random (version 4) UUID, drawn
  // from a strong random source: the name of a file holding secrets must not
  // be guessable.
  virtual std::string uuid4_hex() = 0;

  // Files.
  virtual bool path_exists(const std::string& path) = 0;
  virtual bool is_file(const std::string& path) = 0;
  virtual bool is_dir(const std::string& path) = 0;
  // Creates the directory with its missing parents.
  virtual void make_dirs(const std::string& path) = 0;
  // Creates an empty file that only its owner may read and write (mode 0600),
  // before any secret is written into it: exclusively (an existing entry at
  // the path is an error) and without following a symbolic link there.
  virtual void create_private_file(const std::string& path) = 0;
  virtual void remove_file(const std::string& path) = 0;
  // Gives a newly created backup directory its owner and (owner-only) permissions.
  virtual void assign_owner_perm(const std::string& path) = 0;
  // Removes the join's backup directory.
  virtual void cleanup_backup_dir() = 0;
  virtual void create_joincluster_flagfile() = 0;
  virtual void remove_joincluster_flagfile() = 0;
  virtual bool is_previous_joincluster_successfully_finished() = 0;
  virtual void open_hosts_and_ports_in_firewall(const std::vector<std::string>& hosts, const Value& ports) = 0;

  // Where the host process looks for platform modules; the handler's load appends to it.
  virtual std::vector<std::string>& module_search_path() = 0;
};

// Log lines go through the spdlog logger that get_ha_logger gives, at the
// levels debug, info, warning (warn) and error (err).
class Console {
 public:
  virtual ~Console() = default;
  virtual void print_error(const std::string& text) = 0;
  virtual void print_warning(const std::string& text) = 0;
  virtual void print_note(const std::string& text) = 0;
  // Shows the warning (when given) and the question (a default one when not
  // given), and returns the answer; the empty answer at end of input.
  virtual std::string take_yes_no_input(const std::optional<std::string>& warning,
                                        const std::optional<std::string>& validation_msg = {}) = 0;
  // Writes the text and a line end to standard output.
  virtual void write_stdout(const std::string& text) = 0;
  // The log channel of the named module.
  virtual std::shared_ptr<spdlog::logger> get_ha_logger(const std::string& module_name) = 0;
};

}  // namespace ha::platform
