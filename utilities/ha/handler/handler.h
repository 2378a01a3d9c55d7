// The HA handler: the cluster operations of ZelvoHAHandler and the module
// functions. A host loads it once with a platform, then creates handlers and
// calls one operation at a time. An operation returns, ends the process by
// throwing ProcessExit{0 or 1}, or passes on a platform error.
#pragma once

#include <memory>
#include <string>

#include "utilities/ha/platform/platform.h"

namespace ha::handler {

using platform::Platform;
using platform::Value;

// Runs the load sequence with `platform` and makes the handler usable. On an
// error nothing stays loaded and the error passes on. Loading again (tests)
// replaces the earlier module state.
void load(Platform& platform);
// Drops the loaded module (tests); afterwards operations throw NotLoaded.
void unload();
bool is_loaded();

// Module state, readable for hosts and tests.
const std::string& SHARE_COMMON_FILES_CMD();
bool rollback_executed_at_least_once();
const std::string& join_mq_cluster_default_backup_dir();
// The platform the loaded handler is bound to (NotLoaded when none): for a host
// that reads an operation's input through it, such as a configuration file.
Platform& bound_platform();

// Keyword parameters of configure_as_secondary_node.
struct SecondaryNodeOptions {
  bool fetchfreshbackup = false;
  bool firedrill_restore = false;
  bool use_replication_slot = true;
  bool skip_local_backup = false;
  bool is_join_cluster_over_api = false;
  bool resume_cluster = false;
};

// Keyword parameters of the two join entry points.
struct JoinOptions {
  bool fetchfreshbackup = false;
  bool firedrill_restore = false;
  Value primary_node = nullptr;
  Value primary_node_ssh_key = nullptr;
  bool use_replication_slot = true;
  bool skip_local_backup = false;
  bool is_join_cluster_over_api = false;
  bool resume_cluster = false;
};

struct TakeoverOptions {
  bool is_firedrill = false;
  bool interactive = true;
  Value takeover_payload = nullptr;
};

struct LeaveOptions {
  bool interactive = true;
  bool is_suspend_cluster = false;
};

// The cluster operations. No fields: every method reaches the loaded module.
// Methods are virtual and call each other through `this`, so one operation
// calling another can be observed.
class ZelvoHAHandler {
 public:
  virtual ~ZelvoHAHandler() = default;

  virtual Value exportconf();
  virtual void whitelist(const std::string& hosts);
  virtual void get_cluster_nodes(bool is_active, bool is_primary, bool is_get_count,
                                 bool list_nodes_in_json_output = false);
  // The handler's text conversion: writes the PostgreSQL details to standard
  // output and yields the empty text.
  virtual std::string str();
  virtual void configure_as_active_primary(const std::string& node_name);
  virtual void has_non_postgres_owner();
  virtual void configure_as_secondary_node(const Value& primary_config, const std::string& node_name,
                                           const std::string& status, const SecondaryNodeOptions& options = {});
  virtual void check_postgres_service(const Value& pg_config, const std::string& node_type,
                                      bool connect_from_localhost = false);
  virtual Value modify_pg_response(const Value& pg_res);
  virtual void compare_pg_variables(const Value& primary_config, const Value& secondary_config);
  virtual void configure_as_passive_secondary(const Value& config, const std::string& node_name,
                                              const std::string& status, const JoinOptions& options = {});
  virtual void configure_as_active_secondary(const Value& config, const std::string& node_name,
                                             const std::string& status, const JoinOptions& options = {});
  virtual void takeover_as_active_primary(const TakeoverOptions& options = {});
  virtual void restore_after_firedrill();
  virtual void firedrill();
  virtual void leavecluster(const LeaveOptions& options = {});
  virtual void update_node_name(const std::string& node_name);
  virtual void suspend_cluster(bool interactive = true);
  virtual void resume_cluster(bool interactive = true);
  // True when the node was removed; false when the operator declined.
  virtual bool forgetnode(const Value& node_id, bool interactive);
};

// Module functions.
void schedule_health_check(bool notify_failure = true);
void refresh_health_check_schedule();
void refresh_config();
// Undoes a failed join; runs at most once per process. `BACKUP_DIR` may be absent.
void rollback_join_cluster(const Value& BACKUP_DIR);
// Without BACKUP_DIR the default fixed at load is used; a passed absent value stays absent.
void join_mq_cluster(const Value& primary_config, const std::string& status, bool can_rollback = false);
void join_mq_cluster(const Value& primary_config, const std::string& status, bool can_rollback,
                     const Value& BACKUP_DIR);
void leave_mq_cluster(bool interactive = true, bool take_backup = false);
void forget_mq_cluster_node(const std::string& node_name, bool is_interactive = false);
void rejoin_mq_cluster(const std::string& status, const std::string& bkp_config_file);

}  // namespace ha::handler
