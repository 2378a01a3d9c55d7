// Commands, time, names, files and flags of the node.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <vector>

#include "utilities/ha/platform/common.h"
#include "utilities/ha/platform/local/host/logging.h"
#include "utilities/ha/platform/local/host/settings.h"

namespace ha::platform::local {

class LocalHost : public Host {
 public:
  // `console` shows the operator what the log alone would hide (a firewall
  // table that was only checked).
  LocalHost(const Settings& settings, Logging& logging, Console& console);

  // Blocking by default; through "/bin/sh -c" unless use_shell is false, when
  // the line is split into words (quotes respected, nothing expanded). A
  // failed command is logged at error unless ignore_failure is true.
  CommandResult execute_cmd(const std::string& command_line, const ExecOptions& options = {}) override;
  // Never through a shell, whatever use_shell says.
  CommandResult execute_cmd(const std::vector<std::string>& argv, const ExecOptions& options = {}) override;
  CommandResult clear_api_cache() override;
  CommandResult clear_api_cache_with_retries(int retries) override;

  // Local time, "YYYY-MM-DD HH:MM:SS".
  std::string get_ha_format_timestamp() override;
  // The canonical name of this host when it resolves to a dotted one, else its host name.
  std::string get_fqdn() override;
  // Reads the primary's VERSION_FILE over SSH (batch mode, as SSH_USER) and
  // raises PlatformError unless it equals this node's.
  void validate_version(const Value& primary_server) override;
  // PlatformError naming every item that is neither empty, a host name nor an
  // IPv4 or IPv6 address (see hostnames.h).
  void validate_hostnames(const std::vector<std::string>& hosts) override;
  void sleep(double seconds) override;
  std::string uuid4_hex() override;

  // True for anything at the path, a dangling link included.
  bool path_exists(const std::string& path) override;
  bool is_file(const std::string& path) override;
  bool is_dir(const std::string& path) override;
  // New directories are owner-only (0700).
  void make_dirs(const std::string& path) override;
  // Nothing to remove is fine; a directory is refused.
  void remove_file(const std::string& path) override;
  void create_private_file(const std::string& path) override;
  // This process's user and group as owner; 0700 for a directory, 0600 for a
  // file. A link is refused.
  void assign_owner_perm(const std::string& path) override;
  // Removes JOIN_BACKUP_DIR, under which the join's replica set-up keeps its backup.
  void cleanup_backup_dir() override;
  // The join flag is JOIN_FLAG_FILE: present from the start of a join until
  // its configuration files are generated, so a previous join finished
  // exactly when it is absent.
  void create_joincluster_flagfile() override;
  void remove_joincluster_flagfile() override;
  bool is_previous_joincluster_successfully_finished() override;
  // Through our own nftables table (firewall.h), the gate of the cluster
  // ports: applied where the node owns its network namespace
  // (FIREWALL_APPLY), otherwise only checked, and a note says so.
  void open_hosts_and_ports_in_firewall(const std::vector<std::string>& hosts, const Value& ports) override;

  std::vector<std::string>& module_search_path() override { return search_path_; }

 private:
  CommandResult run(const std::vector<std::string>& argv, const std::string& shown, const ExecOptions& options);

  std::shared_ptr<spdlog::logger> logger();

  const Settings& settings_;
  Logging& logging_;
  Console& console_;
  std::vector<std::string> search_path_;
};

// The canonical name of this host when it resolves to a dotted one, else its host name.
std::string fqdn();

}  // namespace ha::platform::local
