// Handler frame: the load sequence, module state, and the operations that
// stand alone (allow-listing, node administration, health-check scheduling,
// configuration refresh).
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "utilities/ha/handler/module.h"
#include "utilities/ha/platform/shell.h"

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
Platform& bound_platform() { return M().p; }

void log_debug(const std::string& text) { M().logger->log(spdlog::level::debug, spdlog::string_view_t(text)); }
void log_info(const std::string& text) { M().logger->log(spdlog::level::info, spdlog::string_view_t(text)); }
void log_warning(const std::string& text) { M().logger->log(spdlog::level::warn, spdlog::string_view_t(text)); }
void log_error(const std::string& text) { M().logger->log(spdlog::level::err, spdlog::string_view_t(text)); }

[[noreturn]] void not_built(const char* op) {
  M();
  throw std::logic_error(std::string(op) + " is not available in this build");
}

// ---- Allow-listing ----

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string stripped(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Split at every ",", strip each item, keep empty items, drop repeats (letter
// case counts). Items keep the order of their first appearance.
std::vector<std::string> host_list_of(const std::string& hosts) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = hosts.find(',', start);
    std::string item =
        stripped(std::string_view(hosts).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void add_port(Value& ports, const Value& port) {
  for (const auto& p : ports)
    if (equals(p, port)) return;
  ports.push_back(port);
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
  return out;
}

}  // namespace

void ZelvoHAHandler::whitelist(const std::string& hosts) {
  Value config = P().conf.read_config_file();
  const Value& pg_section = at(config, POSTGRES_SECTION);
  Value pg_port = get(pg_section, PG_PORT);
  Value es_port = get(at(config, ELASTICSEARCH_SECTION), ES_PORT);
  Value mq_tls_port = get(at(config, MQ_SECTION), MQ_TLS_PORT);

  std::vector<std::string> host_list = host_list_of(hosts);
  // Stops the operation for anything but names, addresses and empty items:
  // the list goes into a command line that the other nodes run.
  P().host.validate_hostnames(host_list);

  // Forwarded before this node's own rules change, and only when there is
  // someone to forward to.
  if (P().node.is_primary()) {
    if (!P().node.get_other_cluster_node_hostnames().empty())
      P().node.add_cluster_command("perform-allow-list", "vqadm ha allowlist --nodes " + joined(host_list, ","));
  }

  P().postgres.allow_external_connection_and_replication(host_list, pg_section);

  Value ports = Value::array();
  add_port(ports, pg_port);
  add_port(ports, es_port);
  add_port(ports, mq_tls_port);
  // One value, even when it names a range or several ports.
  add_port(ports, C().ERLANG_DISTRIBUTION_PORTS);
  const Value& mq_cluster_ports = C().MQ_CLUSTER_PORTS;
  if (!mq_cluster_ports.is_array())
    throw TypeError("MQ_CLUSTER_PORTS is not a collection of ports: " + text_form(mq_cluster_ports));
  for (const auto& port : mq_cluster_ports) add_port(ports, port);
  P().host.open_hosts_and_ports_in_firewall(host_list, ports);

  log_info(S(mconsts_17));
}

// ---- Node administration ----

namespace {

constexpr std::string_view kMqNotRunning =
    "The RabbitMQ application is not running. Please ensure the RabbitMQ application is running before proceeding "
    "with this operation.";

constexpr std::string_view kRenameFailed =
    "WARNING: Node name update failed. If this is a secondary node, make sure it can connect to primary node "
    "database. Retry setting node name manually using command `sudo vqadm ha set-node-name <node_name>` ";

}  // namespace

Value ZelvoHAHandler::exportconf() {
  if (!P().mq.is_local_rabbitmq_app_running()) {
    P().console.print_error(S(kMqNotRunning));
    exit_process(1);
  }
  return P().conf.exportconf();
}

void ZelvoHAHandler::get_cluster_nodes(bool is_active, bool is_primary, bool is_get_count,
                                       bool list_nodes_in_json_output) {
  P().node.get_node_list(is_active, is_primary, is_get_count, list_nodes_in_json_output);
}

std::string ZelvoHAHandler::str() {
  P().console.write_stdout(P().postgres.get_postgres_details_msg());
  return "";
}

void ZelvoHAHandler::update_node_name(const std::string& node_name) {
  try {
    P().node.update_node_name(node_name);
  } catch (const std::exception&) {
    // The operator gets the fixed advice; the error itself stays out of the
    // output and the log. An exit is no std::exception and passes.
    P().console.write_stdout(S(kRenameFailed));
  }
}

// ---- Health-check scheduling and configuration refresh ----

namespace {

std::int64_t configured_heartbeat_interval() {
  Value settings = P().conf.get_ha_settings();
  return to_whole_number(get(settings, C().CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, C().DEFAULT_HEARTBEAT_INTERVAL));
}

// One health check now, then the interval of the job: the configured one, or
// the default when the settings cannot give it.
std::int64_t check_now_and_interval(bool notify_failure) {
  P().health.monitor_cluster_health(notify_failure);
  const Value& fallback = C().DEFAULT_HEARTBEAT_INTERVAL;
  Value interval = fallback;
  try {
    interval = configured_heartbeat_interval();
  } catch (const std::exception&) {
    log_warning("Failed to get the health check internal from the database, setting to default [" +
                text_form(fallback) + "]");
  }
  return to_whole_number(interval);
}

// The job calls the monitor without an argument: the monitor decides then
// whether a periodic check notifies failures.
std::function<void()> health_check_job() {
  Health& health = P().health;
  return [&health] { health.monitor_cluster_health(); };
}

}  // namespace

void schedule_health_check(bool notify_failure) {
  const std::int64_t minutes = check_now_and_interval(notify_failure);
  P().scheduler.every_minutes(minutes, health_check_job());
}

void refresh_health_check_schedule() {
  // Every job goes, also those that other code registered, but only in the
  // step that registers the new one: a check that fails or an interval the
  // scheduler refuses leaves the node checked on its earlier schedule.
  const std::int64_t minutes = check_now_and_interval(false);
  try {
    P().scheduler.replace_all(minutes, health_check_job());
  } catch (const std::invalid_argument& e) {
    log_warning("Kept the earlier health-check jobs: the scheduler refused a heartbeat_interval of " +
                std::to_string(minutes) + " mins (" + e.what() + ")");
    throw;
  }
  std::int64_t interval = configured_heartbeat_interval();
  log_info("Refreshed the heartbeat_interval to " + std::to_string(interval) + " mins");
}

void refresh_config() {
  // A no-op echo queued under the refresh-config command id: once for the
  // cluster, once for this node.
  std::string command_line = "/bin/hamanager add-command --async --commandId " +
                             shell_quote(C().COMMAND_ID_REFRESH_CONFIG) + " --command \"echo ''\" ";
  P().host.execute_cmd(command_line, {.ignore_failure = true});
  command_line += " --nodeId " + shell_quote(text_form(C().SELF_NODE_ID));
  P().host.execute_cmd(command_line, {.ignore_failure = true});
}

}  // namespace ha::handler
