#include "utilities/ha/platform/local/host/config_store.h"

#include <sys/stat.h>

#include <filesystem>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/files.h"
#include "utilities/ha/platform/local/host/test_points.h"
#include "utilities/ha/platform/local/host/yaml.h"

namespace ha::platform::local {

namespace {

std::string in_directory(const std::string& directory, const char* name) {
  return (std::filesystem::path(directory) / name).string();
}

std::string env_name(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      c = '_';
  }
  return text;
}

std::string env_value(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array() || v.is_object()) return v.dump();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return text_form(v);
}

}  // namespace

LocalConfigStore::LocalConfigStore(const Settings& settings, Logging& logging, NodeTable& node)
    : settings_(settings), logging_(logging), node_(node) {}

std::shared_ptr<spdlog::logger> LocalConfigStore::logger() { return logging_.get("ha.platform.conf"); }

Value LocalConfigStore::read_mapping(const std::string& path, const char* what) {
  Value v = read_yaml_file(path);
  if (!v.is_object()) throw PlatformError(std::string("bad ") + what + " " + path + ": it does not hold a mapping");
  logging_.secrets().add_from_config(v);
  return v;
}

Value LocalConfigStore::read_config_file() { return read_config_file(settings_.consts.CONF_FILE); }

Value LocalConfigStore::read_config_file(const std::string& conffile) {
  return read_mapping(conffile, "configuration file");
}

void LocalConfigStore::update_current_config(const Value& config, const std::optional<std::string>& file_path) {
  if (!config.is_object()) throw PlatformError("a node configuration must be a mapping");
  logging_.secrets().add_from_config(config);
  const std::string& path = file_path ? *file_path : settings_.consts.CONF_FILE;
  write_yaml_file(path, config);
  logger()->info("Wrote the node configuration {}", path);
}

Value LocalConfigStore::follow_primary(const Value& current, const Value& primary, const std::string& status) {
  if (!primary.is_object()) throw PlatformError("the primary's configuration must be a mapping");
  Value result = current.is_object() ? current : Value::object();
  for (const auto& [section, value] : primary.items()) {
    if (section != MQ_SECTION) result[section] = value;
  }
  const Value* theirs = find(primary, MQ_SECTION);
  if (!theirs || !theirs->is_object()) return result;

  Value own = Value::object();
  if (const Value* mine = find(result, MQ_SECTION); mine && mine->is_object()) own = *mine;
  Value mq = status == VQConstants::VQ_NODE_ACTIVE ? *theirs : own;
  if (const Value* host = find(own, MQ_HOST)) {
    mq[MQ_HOST] = *host;
  } else if (status == VQConstants::VQ_NODE_ACTIVE) {
    mq.erase(MQ_HOST);
  }
  const Value* primary_host = find(*theirs, MQ_HOST_PRIMARY);
  if (!primary_host) primary_host = find(*theirs, MQ_HOST);
  if (primary_host) mq[MQ_HOST_PRIMARY] = *primary_host;
  result[MQ_SECTION] = mq;
  return result;
}

void LocalConfigStore::update_current_config_for_join_cluster(const Value& primary_config, const std::string& status) {
  Value current = read_config_file();
  logging_.secrets().add_from_config(primary_config);
  update_current_config(follow_primary(current, primary_config, status));
  logger()->info("This node's configuration now follows the primary (status {})", status);
  ZELVO_TEST_POINT("config-rewritten");
}

void LocalConfigStore::save_yaml(const std::string& path, const Value& config) {
  logging_.secrets().add_from_config(config);
  write_yaml_file(path, config);
}

void LocalConfigStore::copy_config(const std::string& from, const std::string& to) {
  std::string content = read_file(from);
  Value parsed = parse_yaml(content, from);
  if (!parsed.is_object()) throw PlatformError("bad configuration file " + from + ": it does not hold a mapping");
  logging_.secrets().add_from_config(parsed);
  write_private_file(to, content);
}

void LocalConfigStore::take_default_config_backup() {
  if (std::filesystem::exists(settings_.consts.DEFAULT_ZELVO_CONN_FILE)) {
    logger()->info("Kept the standalone configuration saved as {}", settings_.consts.DEFAULT_ZELVO_CONN_FILE);
    return;
  }
  copy_config(settings_.consts.CONF_FILE, settings_.consts.DEFAULT_ZELVO_CONN_FILE);
  logger()->info("Saved the standalone configuration as {}", settings_.consts.DEFAULT_ZELVO_CONN_FILE);
  ZELVO_TEST_POINT("standalone-saved");
}

void LocalConfigStore::restore_default_conf_file() {
  copy_config(settings_.consts.DEFAULT_ZELVO_CONN_FILE, settings_.consts.CONF_FILE);
  logger()->info("Put the standalone configuration {} back", settings_.consts.DEFAULT_ZELVO_CONN_FILE);
}

void LocalConfigStore::remove_backedup_default_config_file(const std::optional<std::string>& path) {
  const std::string& target = path ? *path : settings_.consts.DEFAULT_ZELVO_CONN_FILE;
  if (remove_file_if_exists(target)) logger()->info("Removed the saved standalone configuration {}", target);
}

void LocalConfigStore::generate_files(const std::string& status) {
  Value config = read_config_file();
  std::string text = "# Generated from " + settings_.consts.CONF_FILE + " by the HA platform; do not edit.\n";
  auto line = [&text](const std::string& name, const std::string& value) {
    text += name + "=" + shell_quote(value) + "\n";
  };
  line("ZELVO_NODE_ID", env_value(settings_.consts.SELF_NODE_ID));
  line("ZELVO_NODE_STATUS", status);
  for (const auto& [section, entries] : config.items()) {
    if (!entries.is_object()) {
      line(env_name(section), env_value(entries));
      continue;
    }
    for (const auto& [key, value] : entries.items()) line(env_name(section + "_" + key), env_value(value));
  }
  make_dirs(settings_.GENERATED_CONF_DIR, 0700);
  write_private_file(in_directory(settings_.GENERATED_CONF_DIR, kGeneratedEnvFile), text);
}

bool LocalConfigStore::ch_generate_files(const std::optional<std::string>& status, std::optional<bool> ignore_failure) {
  try {
    generate_files(status.value_or(VQConstants::VQ_NODE_ACTIVE));
  } catch (const std::exception& e) {
    if (!ignore_failure.value_or(false)) throw;
    logger()->error("Generating the configuration files failed: {}", e.what());
    return false;
  }
  logger()->info("Generated the configuration files in {}", settings_.GENERATED_CONF_DIR);
  return true;
}

Value LocalConfigStore::exportconf() {
  Value config = read_config_file();
  write_yaml_file(settings_.EXPORT_FILE, config);
  logger()->info("Exported the node configuration to {}", settings_.EXPORT_FILE);
  return settings_.EXPORT_FILE;
}

void LocalConfigStore::save_details(const std::string& directory) {
  Value record = node_.get_node_from_db_or_list_node_file();
  if (!truthy(record) || !record.is_object())
    throw PlatformError("cannot save this node's details: its record is in neither the node table nor the node list");
  copy_config(settings_.consts.CONF_FILE, in_directory(directory, kSavedConfigFile));
  write_yaml_file(in_directory(directory, kSavedDetailsFile), record);
  logger()->info("Saved this node's details in {}", directory);
}

Value LocalConfigStore::load_details(const std::string& directory) {
  const std::string path = in_directory(directory, kSavedDetailsFile);
  if (!entry_exists(path)) return nullptr;
  return read_mapping(path, "saved node details");
}

void LocalConfigStore::save_current_node_details_for_firedrill(const std::string& directory) {
  save_details(directory);
}
void LocalConfigStore::save_current_node_details_for_suspend_cluster(const std::string& directory) {
  save_details(directory);
}
Value LocalConfigStore::get_current_node_details_for_firedrill(const std::string& directory) {
  return load_details(directory);
}
Value LocalConfigStore::get_current_node_details_for_suspend_cluster(const std::string& directory) {
  return load_details(directory);
}

Value LocalConfigStore::get_ha_settings() { return load_settings(settings_.path).HA_TUNABLES; }

Value LocalConfigStore::global_settings() {
  if (!entry_exists(settings_.GLOBAL_SETTINGS_FILE)) return Value::object();
  Value v = read_yaml_file(settings_.GLOBAL_SETTINGS_FILE);
  if (v.is_null()) return Value::object();
  if (!v.is_object())
    throw PlatformError("bad global settings file " + settings_.GLOBAL_SETTINGS_FILE + ": it does not hold a mapping");
  return v;
}

}  // namespace ha::platform::local
