// The broker's cluster membership: join, leave, forget and re-join.
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utilities/ha/handler/module.h"

namespace ha::handler {

// ---- Broker membership ----

namespace {

bool is_lower_hex(const std::string& s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the temporary join file however the join ends: it holds the
// primary's passwords and cookie. The normal path removes it explicitly, so
// that a failed removal is reported; while an error or an exit unwinds, a
// failed removal must not replace what is unwinding.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(std::string path) : path_(std::move(path)) {}
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  ~TemporaryFileGuard() {
    if (removed_) return;
    try {
      P().host.remove_file(path_);
    } catch (const std::exception&) {
      // Already unwinding; the original error or exit is what the caller sees.
    }
  }
  void remove() {
    removed_ = true;
    P().host.remove_file(path_);
  }

 private:
  std::string path_;
  bool removed_ = false;
};

}  // namespace

void join_mq_cluster(const Value& primary_config, const std::string& status, bool can_rollback) {
  join_mq_cluster(primary_config, status, can_rollback, Value(M().join_mq_default_backup_dir));
}

void join_mq_cluster(const Value& primary_config, const std::string& status, bool can_rollback,
                     const Value& BACKUP_DIR) {
  if (status != VQConstants::VQ_NODE_ACTIVE) return;

  // The name must be unguessable and stay inside /tmp.
  const std::string hex = P().host.uuid4_hex();
  if (!is_lower_hex(hex, 32)) throw std::runtime_error("the platform gave no 32-digit random name for the join file");
  const std::string path = "/tmp/" + hex + ".conf";

  // Created owner-only before a single secret is written into it.
  P().host.create_private_file(path);
  TemporaryFileGuard temporary_file(path);
  P().conf.update_current_config(primary_config, path);

  log_info("Creating RabbitMQ cluster");
  const CommandResult result = P().host.execute_cmd(
      std::vector<std::string>{"vqadm", "mq", "join-cluster", "--config-file", path}, {.ignore_failure = true});
  temporary_file.remove();
  log_debug(result.out);

  if (result.code != 0) {
    P().console.print_error(S(mconsts_174));
    if (can_rollback) rollback_join_cluster(BACKUP_DIR);
    exit_process(1);
  }
  log_info(S(mconsts_176));
  P().mq.create_mq_ha_policies();
}

void leave_mq_cluster(bool interactive, bool take_backup) {
  if (take_backup) {
    // The backup holds passwords; the platform's save_yaml writes it owner-only.
    P().conf.save_yaml(C().CONF_FILE + ".mq.bkp", P().conf.read_config_file());
  }
  const std::string command = interactive ? "vqadm mq leave-cluster" : "vqadm mq leave-cluster --no-interaction";
  log_info("Leaving RabbitMQ cluster");
  const CommandResult result = P().host.execute_cmd(command, {.ignore_failure = false});
  log_debug(result.out);
  if (result.code != 0) {
    P().console.print_error(S(mconsts_175));
    return;
  }
  log_info(S(mconsts_177));
}

void forget_mq_cluster_node(const std::string& node_name, bool is_interactive) {
  log_info("Forgetting node " + node_name);
  // The name comes from the node table, which other nodes write: it goes to
  // vqadm as one argument and never through a shell.
  std::vector<std::string> argv{"vqadm", "mq", "forget-node", "--nodename", node_name};
  if (!is_interactive) argv.push_back("--no-interaction");
  const CommandResult result = P().host.execute_cmd(argv, {.ignore_failure = true});
  log_debug(result.out);
  if (result.code != 0) {
    P().console.print_error(format_message(mconsts_178, node_name));
    return;
  }
  log_info(format_message(mconsts_179, node_name));
}

void rejoin_mq_cluster(const std::string& status, const std::string& bkp_config_file) {
  log_info("Rejoining using " + bkp_config_file + " backup file");
  if (P().host.path_exists(bkp_config_file)) {
    // Without rollback: a failed rejoin only exits.
    join_mq_cluster(P().conf.read_config_file(bkp_config_file), status);
    return;
  }
  P().console.print_error("Backup file " + bkp_config_file + " not found to rejoin previous cluster");
  exit_process(1);
}

}  // namespace ha::handler
