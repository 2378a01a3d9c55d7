#include "utilities/ha/platform/local/host/provision.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/files.h"
#include "utilities/ha/platform/local/host/settings.h"
#include "utilities/ha/platform/local/host/yaml.h"

#ifndef ZELVO_VERSION
#define ZELVO_VERSION "0"
#endif

namespace ha::platform::local {

namespace {

void make_parent(const std::string& path, mode_t mode) {
  auto folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty()) make_dirs(folder, mode);
}

std::string short_name(const std::string& hostname) { return hostname.substr(0, hostname.find('.')); }

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

}  // namespace

Value first_node_config(const std::string& hostname, const Value& pg_port, const Value& archival_port) {
  return Value{
      {POSTGRES_SECTION, {{PG_HOST, hostname}, {PG_PORT, pg_port}, {PG_PWD, random_hex(16)}, {PG_EXTERNAL, false}}},
      {MQ_SECTION,
       {{MQ_HOST, hostname},
        {NODENAME, "rabbit@" + short_name(hostname)},
        {ERLANG_COOKIE, upper(random_hex(16))},
        {MQ_TLS_PORT, 5671},
        {MQ_PWD, random_hex(16)}}},
      {ELASTICSEARCH_SECTION, {{ES_PORT, 9200}, {ES_EXTERNAL, false}}},
      {ARCHIVAL_SECTION, {{ARCHIVAL_HOST, "localhost"}, {ARCHIVAL_PORT, archival_port}, {ARCHIVAL_EXTERNAL, false}}},
  };
}

Provisioned provision_standalone_node(const ProvisionRequest& request) {
  const std::string& path = request.settings_path;
  if (entry_exists(path)) throw PlatformError("this node is provisioned already: " + path + " exists");
  if (request.hostname.empty()) throw PlatformError("a host name is needed to provision the node");

  Value doc = Value::object();
  doc["SELF_NODE_ID"] = random_hex(16);
  const auto& keys = settings_keys();
  for (const auto& [key, text] : request.settings) {
    if (key == "SELF_NODE_ID") throw PlatformError("SELF_NODE_ID is drawn fresh; it cannot be given");
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) throw PlatformError("unknown setting " + key);
    doc[key] = parse_yaml(text, "the value of " + key);
  }
  Settings settings = settings_from_document(doc, path);
  const std::string& conf_file = settings.consts.CONF_FILE;
  if (entry_exists(conf_file)) throw PlatformError("this node has a configuration already: " + conf_file + " exists");

  make_parent(path, 0755);
  write_yaml_file(path, doc);
  bool wrote_conf = false;
  try {
    make_parent(conf_file, 0700);
    wrote_conf = true;
    write_yaml_file(conf_file, first_node_config(request.hostname, settings.consts.DEFAULT_PORT_PG,
                                                 settings.consts.DEFAULT_PORT_ARCHIVAL));
    if (!entry_exists(settings.VERSION_FILE)) {
      make_parent(settings.VERSION_FILE, 0755);
      write_private_file(settings.VERSION_FILE, std::string(ZELVO_VERSION) + "\n");
      ::chmod(settings.VERSION_FILE.c_str(), 0644);
    }
  } catch (...) {
    // Half a node is worse than none: what this call wrote goes again.
    if (wrote_conf) remove_file_if_exists(conf_file);
    remove_file_if_exists(path);
    throw;
  }
  return {doc["SELF_NODE_ID"].get<std::string>(), conf_file};
}

}  // namespace ha::platform::local
