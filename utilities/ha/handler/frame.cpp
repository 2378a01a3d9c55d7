// Handler frame: the load sequence, module state, and the operations that
// stand alone (allow-listing, node administration, health-check scheduling,
// configuration refresh).
#include <stdexcept>

#include "utilities/ha/handler/module.h"

namespace ha::handler {

namespace {

std::unique_ptr<Module> g_module;

constexpr std::string_view kShareCommonFilesLiteral =
    "vqadm ha add-command --async --handler-type file_handler --command-type copy_common_files "
    "--nodeId PRIMARY_NODE --target-node-id ";

const std::string& require_text_constant(const Value& v, const char* name) {
  if (!v.is_string()) throw std::runtime_error(std::string("platform constant ") + name + " is missing or not a text");
  return v.get_ref<const std::string&>();
}

}  // namespace

Module& M() {
  if (!g_module) throw NotLoaded();
  return *g_module;
}

void load(Platform& platform) {
  g_module.reset();
  // The platform lives in these two places on the appliance; they go to the
  // end of the search path so that directories already there keep precedence.
  auto& path = platform.host.module_search_path();
  path.push_back("/opt/zelvo-auth");
  path.push_back("/opt/zelvo/scripts");

  const std::string& self_id = require_text_constant(platform.consts.SELF_NODE_ID, "SELF_NODE_ID");
  const std::string& suspend_top =
      require_text_constant(platform.consts.SUSPEND_CLUSTER_BACKUP_DIR_TOP, "SUSPEND_CLUSTER_BACKUP_DIR_TOP");

  auto module = std::make_unique<Module>(Module{platform, {}, nullptr, false, {}});
  // Built once: a later change of SELF_NODE_ID does not reach it.
  module->share_common_files_cmd = std::string(kShareCommonFilesLiteral) + self_id;
  module->logger = platform.console.get_ha_logger("utilities.ha.handler");
  if (!module->logger) throw std::runtime_error("get_ha_logger gave no logger");
  module->rollback_executed_at_least_once = false;
  // Fixed now: later calls without BACKUP_DIR reuse it even if the constant changes.
  module->join_mq_default_backup_dir = suspend_top + "/";
  g_module = std::move(module);
}

void unload() { g_module.reset(); }
bool is_loaded() { return static_cast<bool>(g_module); }

const std::string& SHARE_COMMON_FILES_CMD() { return M().share_common_files_cmd; }
bool rollback_executed_at_least_once() { return M().rollback_executed_at_least_once; }
const std::string& join_mq_cluster_default_backup_dir() { return M().join_mq_default_backup_dir; }

void log_debug(const std::string& text) { M().logger->log(spdlog::level::debug, spdlog::string_view_t(text)); }
void log_info(const std::string& text) { M().logger->log(spdlog::level::info, spdlog::string_view_t(text)); }
void log_warning(const std::string& text) { M().logger->log(spdlog::level::warn, spdlog::string_view_t(text)); }
void log_error(const std::string& text) { M().logger->log(spdlog::level::err, spdlog::string_view_t(text)); }

[[noreturn]] void not_built(const char* op) {
  M();
  throw std::logic_error(std::string(op) + " is not available in this build");
}

Value ZelvoHAHandler::exportconf() { not_built("exportconf"); }
void ZelvoHAHandler::whitelist(const std::string&) { not_built("whitelist"); }
void ZelvoHAHandler::get_cluster_nodes(bool, bool, bool, bool) { not_built("get_cluster_nodes"); }
std::string ZelvoHAHandler::str() { not_built("str"); }
void ZelvoHAHandler::update_node_name(const std::string&) { not_built("update_node_name"); }

void schedule_health_check(bool) { not_built("schedule_health_check"); }
void refresh_health_check_schedule() { not_built("refresh_health_check_schedule"); }
void refresh_config() { not_built("refresh_config"); }

}  // namespace ha::handler
