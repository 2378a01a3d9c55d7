// A handler for tests of one operation that reaches others through `this`:
// the operations it delegates to enter the fake's journal with their
// arguments, under their own names, and answer as the fake is scripted for
// them (an exit, an error, or nothing), so that what the operation hands them
// and what follows shows in one place. Per operation the test can let the
// method as built run instead.
#pragma once

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "tests/support/fake_platform.h"
#include "utilities/ha/handler/handler.h"

namespace ha::testing {

// The keyword options of a join entry point, as the recorder journals them:
// beside the call's other arguments, one argument each.
inline Value join_options(const handler::JoinOptions& o) {
  return Value{{"fetchfreshbackup", o.fetchfreshbackup},
               {"firedrill_restore", o.firedrill_restore},
               {"primary_node", o.primary_node},
               {"primary_node_ssh_key", o.primary_node_ssh_key},
               {"use_replication_slot", o.use_replication_slot},
               {"skip_local_backup", o.skip_local_backup},
               {"is_join_cluster_over_api", o.is_join_cluster_over_api},
               {"resume_cluster", o.resume_cluster}};
}

// All the arguments a join entry point is journaled with, in the order of its
// parameters (Value's mappings keep their order, and equality heeds it).
inline Value join_args(const Value& config, const std::string& node_name, const std::string& status,
                       const handler::JoinOptions& o) {
  Value args{{"config", config}, {"node_name", node_name}, {"status", status}};
  const Value options = join_options(o);
  for (const auto& [name, value] : options.items()) args[name] = value;
  return args;
}

class RecordingHandler : public handler::ZelvoHAHandler {
 public:
  enum class Mode {
    record,   // journaled, answered as the fake is scripted (the default)
    through,  // journaled, then the method as built runs
    real,     // the method as built runs, unjournaled: the operation under test, or one left alone
  };

  explicit RecordingHandler(FakePlatform& fake, const std::map<std::string, Mode>& modes = {}) : fake_(fake) {
    for (const auto& [op, mode] : modes) set(op, mode);
  }

  void set(const std::string& op, Mode mode) {
    // A misspelt name would leave the operation recorded without a word.
    if (!known().count(op)) throw std::logic_error("the recording handler has no operation " + op);
    modes_[op] = mode;
  }

  void takeover_as_active_primary(const handler::TakeoverOptions& o) override {
    if (enter("takeover_as_active_primary", {{"is_firedrill", o.is_firedrill},
                                             {"interactive", o.interactive},
                                             {"takeover_payload", o.takeover_payload}}))
      ZelvoHAHandler::takeover_as_active_primary(o);
  }
  void configure_as_passive_secondary(const Value& config, const std::string& node_name, const std::string& status,
                                      const handler::JoinOptions& o) override {
    if (enter("configure_as_passive_secondary", join_args(config, node_name, status, o)))
      ZelvoHAHandler::configure_as_passive_secondary(config, node_name, status, o);
  }
  void configure_as_active_secondary(const Value& config, const std::string& node_name, const std::string& status,
                                     const handler::JoinOptions& o) override {
    if (enter("configure_as_active_secondary", join_args(config, node_name, status, o)))
      ZelvoHAHandler::configure_as_active_secondary(config, node_name, status, o);
  }
  void configure_as_secondary_node(const Value& primary_config, const std::string& node_name, const std::string& status,
                                   const handler::SecondaryNodeOptions& o) override {
    if (enter("configure_as_secondary_node", {{"primary_config", primary_config},
                                              {"node_name", node_name},
                                              {"status", status},
                                              {"fetchfreshbackup", o.fetchfreshbackup},
                                              {"firedrill_restore", o.firedrill_restore},
                                              {"use_replication_slot", o.use_replication_slot},
                                              {"skip_local_backup", o.skip_local_backup},
                                              {"is_join_cluster_over_api", o.is_join_cluster_over_api},
                                              {"resume_cluster", o.resume_cluster}}))
      ZelvoHAHandler::configure_as_secondary_node(primary_config, node_name, status, o);
  }
  void leavecluster(const handler::LeaveOptions& o) override {
    if (enter("leavecluster", {{"interactive", o.interactive}, {"is_suspend_cluster", o.is_suspend_cluster}}))
      ZelvoHAHandler::leavecluster(o);
  }
  void check_postgres_service(const Value& pg_config, const std::string& node_type,
                              bool connect_from_localhost) override {
    if (enter("check_postgres_service",
              {{"pg_config", pg_config}, {"node_type", node_type}, {"connect_from_localhost", connect_from_localhost}}))
      ZelvoHAHandler::check_postgres_service(pg_config, node_type, connect_from_localhost);
  }
  void compare_pg_variables(const Value& primary_config, const Value& secondary_config) override {
    if (enter("compare_pg_variables", {{"primary_config", primary_config}, {"secondary_config", secondary_config}}))
      ZelvoHAHandler::compare_pg_variables(primary_config, secondary_config);
  }
  void whitelist(const std::string& hosts) override {
    if (enter("whitelist", {{"hosts", hosts}})) ZelvoHAHandler::whitelist(hosts);
  }
  void has_non_postgres_owner() override {
    if (enter("has_non_postgres_owner", Value::object())) ZelvoHAHandler::has_non_postgres_owner();
  }

 private:
  static const std::set<std::string>& known() {
    static const std::set<std::string> ops = {"takeover_as_active_primary",
                                              "configure_as_passive_secondary",
                                              "configure_as_active_secondary",
                                              "configure_as_secondary_node",
                                              "leavecluster",
                                              "check_postgres_service",
                                              "compare_pg_variables",
                                              "whitelist",
                                              "has_non_postgres_owner"};
    return ops;
  }
  // Journals the call unless its method runs unrecorded; true when the method as built is to run.
  bool enter(const std::string& op, Value args) {
    auto it = modes_.find(op);
    const Mode mode = it == modes_.end() ? Mode::record : it->second;
    if (mode == Mode::real) return true;
    fake_.call(op, std::move(args));
    return mode == Mode::through;
  }

  FakePlatform& fake_;
  std::map<std::string, Mode> modes_;
};

}  // namespace ha::testing
