// The SSH area: how a joining node reaches its primary.
//
// SSH details (get_ssh_config's value) are a mapping {"host", "user",
// "key_file", "known_hosts"}; see ssh_client.h for how a connection is made.
#pragma once

#include <spdlog/logger.h>

#include <memory>

#include "utilities/ha/platform/ssh.h"

namespace ha::platform::local {

class LocalPlatform;

class LocalSsh : public Ssh {
 public:
  explicit LocalSsh(LocalPlatform& platform) : lp_(platform) {}

  // Absent when neither a primary node nor a key is given. The host is the
  // primary node, else the primary named by `config` (its broker's primary
  // host, else its broker host, else its database host); the key is the given
  // one (it must be a file), else SSH_KEY_FILE; the account is SSH_USER.
  Value get_ssh_config(const Value& config, const Value& primary_node, const Value& primary_node_ssh_key) override;
  // The node's own account, key and known hosts, without a host.
  Value get_default_ssh_details() override;
  // The primary's CONF_FILE, read over SSH; its secrets join the log's mask.
  Value get_primary_config_using_ssh(const Value& ssh_details) override;
  // Runs `vqadm ha allowlist --nodes <this node's name>` on the primary. A
  // failure raises, unless `ignore_failure` is true, when it is logged.
  void whitelist_on_remote_server(const Value& ssh_details, bool ignore_failure) override;

 private:
  std::shared_ptr<spdlog::logger> logger();
  LocalPlatform& lp_;
};

}  // namespace ha::platform::local
