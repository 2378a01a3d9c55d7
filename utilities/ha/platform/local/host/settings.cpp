#include "utilities/ha/platform/local/host/settings.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/service_table.h"
#include "utilities/ha/platform/local/host/yaml.h"

namespace ha::platform::local {

namespace {

struct Reader {
  const std::string& path;
  const std::string& key;

  [[noreturn]] void fail(const std::string& why) const {
    throw PlatformError("bad settings file " + path + ": " + key + " " + why);
  }
  std::string text(const Value& v) const {
    if (!v.is_string()) fail("must be a text");
    return v.get<std::string>();
  }
  std::string path_text(const Value& v) const {
    std::string t = text(v);
    if (t.empty() || t.front() != '/') fail("must be an absolute path");
    return t;
  }
  double number(const Value& v) const {
    if (!v.is_number()) fail("must be a number");
    double d = v.get<double>();
    if (!(d >= 0)) fail("must not be negative");
    return d;
  }
  std::vector<std::string> texts(const Value& v) const {
    if (!v.is_array()) fail("must be a list of texts");
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string() || item.get_ref<const std::string&>().empty()) fail("must be a list of texts");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  Value mapping(const Value& v) const {
    if (!v.is_object()) fail("must be a mapping");
    return v;
  }
  bool boolean(const Value& v) const {
    if (!v.is_boolean()) fail("must be true or false");
    return v.get<bool>();
  }
  Value scalar(const Value& v) const {
    if (v.is_object() || v.is_array() || v.is_null()) fail("must be a single value");
    return v;
  }
};

using Setter = std::function<void(Settings&, const Reader&, const Value&)>;

const std::map<std::string, Setter>& setters() {
  static const std::map<std::string, Setter> table = [] {
    std::map<std::string, Setter> t;
    auto path = [&t](const char* key, auto member) {
      t[key] = [member](Settings& s, const Reader& r, const Value& v) { s.*member = r.path_text(v); };
    };
    auto text = [&t](const char* key, auto member) {
      t[key] = [member](Settings& s, const Reader& r, const Value& v) { s.*member = r.text(v); };
    };
    auto cpath = [&t](const char* key, auto member) {
      t[key] = [member](Settings& s, const Reader& r, const Value& v) { s.consts.*member = r.path_text(v); };
    };
    auto ctext = [&t](const char* key, auto member) {
      t[key] = [member](Settings& s, const Reader& r, const Value& v) { s.consts.*member = r.text(v); };
    };
    auto cvalue = [&t](const char* key, auto member) {
      t[key] = [member](Settings& s, const Reader& r, const Value& v) { s.consts.*member = r.scalar(v); };
    };

    t["SELF_NODE_ID"] = [](Settings& s, const Reader& r, const Value& v) {
      if (!v.is_string() || v.get_ref<const std::string&>().empty()) r.fail("must be a non-empty text");
      s.consts.SELF_NODE_ID = v;
    };
    cpath("CONF_FILE", &Constants::CONF_FILE);
    cpath("DEFAULT_ZELVO_CONN_FILE", &Constants::DEFAULT_ZELVO_CONN_FILE);
    cpath("BKP_ZELVO_CONN_FILE", &Constants::BKP_ZELVO_CONN_FILE);
    cpath("FLAG_ALLOW_PRIMARY_NODE_LEAVE_CLUSTER", &Constants::FLAG_ALLOW_PRIMARY_NODE_LEAVE_CLUSTER);
    cpath("TEST_DR_BACKUP_DIR_TOP", &Constants::TEST_DR_BACKUP_DIR_TOP);
    t["SUSPEND_CLUSTER_BACKUP_DIR_TOP"] = [](Settings& s, const Reader& r, const Value& v) {
      s.consts.SUSPEND_CLUSTER_BACKUP_DIR_TOP = r.path_text(v);
    };
    cvalue("DEFAULT_HEARTBEAT_INTERVAL", &Constants::DEFAULT_HEARTBEAT_INTERVAL);
    cvalue("ALLOWED_DATA_LAG", &Constants::ALLOWED_DATA_LAG);
    ctext("CONFIGPROPS_KEY_HEARTBEAT_INTERVAL", &Constants::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL);
    cvalue("DEFAULT_PORT_PG", &Constants::DEFAULT_PORT_PG);
    cvalue("DEFAULT_PORT_ARCHIVAL", &Constants::DEFAULT_PORT_ARCHIVAL);
    cvalue("ERLANG_DISTRIBUTION_PORTS", &Constants::ERLANG_DISTRIBUTION_PORTS);
    t["MQ_CLUSTER_PORTS"] = [](Settings& s, const Reader& r, const Value& v) {
      if (!v.is_array()) r.fail("must be a list of ports");
      s.consts.MQ_CLUSTER_PORTS = v;
    };
    ctext("POSTGRES_SERVICE", &Constants::POSTGRES_SERVICE);
    ctext("ES_SERVICE", &Constants::ES_SERVICE);
    ctext("HA_SERVICE", &Constants::HA_SERVICE);
    ctext("SLOT_TEMP_FIREDRILL", &Constants::SLOT_TEMP_FIREDRILL);
    ctext("SLOT_TEMP_SUSPEND_CLUSTER", &Constants::SLOT_TEMP_SUSPEND_CLUSTER);
    ctext("COMMAND_ID_REFRESH_CONFIG", &Constants::COMMAND_ID_REFRESH_CONFIG);
    ctext("CMD_REINDEX_ES", &Constants::CMD_REINDEX_ES);
    cvalue("PG_VERSION", &Constants::PG_VERSION);
    t["PG_OS_USER"] = [](Settings& s, const Reader& r, const Value& v) { s.consts.PG_OS_USER = r.text(v); };

    path("HA_LOG_FILE", &Settings::HA_LOG_FILE);
    t["HA_LOG_LEVEL"] = [](Settings& s, const Reader& r, const Value& v) {
      std::string level = r.text(v);
      if (level != "debug" && level != "info" && level != "warning" && level != "error")
        r.fail("must be debug, info, warning or error");
      s.HA_LOG_LEVEL = level;
    };
    path("JOIN_FLAG_FILE", &Settings::JOIN_FLAG_FILE);
    path("JOIN_BACKUP_DIR", &Settings::JOIN_BACKUP_DIR);
    path("DISCARDED_DATA_DIR", &Settings::DISCARDED_DATA_DIR);
    path("GENERATED_CONF_DIR", &Settings::GENERATED_CONF_DIR);
    path("GLOBAL_SETTINGS_FILE", &Settings::GLOBAL_SETTINGS_FILE);
    path("EXPORT_FILE", &Settings::EXPORT_FILE);
    path("VERSION_FILE", &Settings::VERSION_FILE);
    text("SSH_USER", &Settings::SSH_USER);
    t["HA_TUNABLES"] = [](Settings& s, const Reader& r, const Value& v) { s.HA_TUNABLES = r.mapping(v); };

    t["SERVICE_MANAGER"] = [](Settings& s, const Reader& r, const Value& v) {
      std::string kind = r.text(v);
      if (kind != "auto" && kind != "systemd" && kind != "supervisor") r.fail("must be auto, systemd or supervisor");
      s.SERVICE_MANAGER = kind;
    };
    path("SERVICE_STATE_DIR", &Settings::SERVICE_STATE_DIR);
    path("SERVICE_LOG_DIR", &Settings::SERVICE_LOG_DIR);
    t["SERVICE_STOP_TIMEOUT"] = [](Settings& s, const Reader& r, const Value& v) {
      s.SERVICE_STOP_TIMEOUT = r.number(v);
    };
    // No limit at all is not on offer: a hung program must not hold an operation forever.
    for (auto [key, member] : {std::pair{"COMMAND_TIMEOUT", &Settings::COMMAND_TIMEOUT},
                               std::pair{"LONG_COMMAND_TIMEOUT", &Settings::LONG_COMMAND_TIMEOUT},
                               std::pair{"MQ_START_TIMEOUT", &Settings::MQ_START_TIMEOUT}})
      t[key] = [member](Settings& s, const Reader& r, const Value& v) {
        s.*member = r.number(v);
        if (s.*member <= 0) r.fail("must be more than 0");
      };
    t["ZELVO_SERVICES"] = [](Settings& s, const Reader& r, const Value& v) { s.ZELVO_SERVICES = r.texts(v); };
    t["SERVICES"] = [](Settings& s, const Reader& r, const Value& v) { s.SERVICES = r.mapping(v); };
    path("HA_SERVICE_PROGRAM", &Settings::HA_SERVICE_PROGRAM);
    path("HA_SERVICE_SOCKET", &Settings::HA_SERVICE_SOCKET);
    path("STANDIN_PROGRAM", &Settings::STANDIN_PROGRAM);
    path("PG_BIN_DIR", &Settings::PG_BIN_DIR);
    path("PG_DATA_DIR", &Settings::PG_DATA_DIR);
    path("PG_LOG_FILE", &Settings::PG_LOG_FILE);
    text("PG_DB_USER", &Settings::PG_DB_USER);
    text("PG_DATABASE", &Settings::PG_DATABASE);
    text("PG_LOCAL_HOST", &Settings::PG_LOCAL_HOST);
    auto number = [&t](const char* key, auto member) {
      t[key] = [member](Settings& s, const Reader& r, const Value& v) { s.*member = r.number(v); };
    };
    number("PG_LOCAL_PORT", &Settings::PG_LOCAL_PORT);
    number("PG_CONNECT_TIMEOUT", &Settings::PG_CONNECT_TIMEOUT);
    number("PG_REMOTE_CONNECT_TIMEOUT", &Settings::PG_REMOTE_CONNECT_TIMEOUT);
    number("FENCE_CHECK_INTERVAL", &Settings::FENCE_CHECK_INTERVAL);
    number("PG_SERVER_TIMEOUT", &Settings::PG_SERVER_TIMEOUT);
    number("HA_SERVICE_REQUEST_TIMEOUT", &Settings::HA_SERVICE_REQUEST_TIMEOUT);
    number("PG_SLOT_WAL_LIMIT_MB", &Settings::PG_SLOT_WAL_LIMIT_MB);
    number("PG_SLOT_WARN_MB", &Settings::PG_SLOT_WARN_MB);
    path("PG_PRIMARY_PASSFILE", &Settings::PG_PRIMARY_PASSFILE);
    path("PG_INSTALL_PASSWORD_FILE", &Settings::PG_INSTALL_PASSWORD_FILE);
    path("LIST_NODES_FILE", &Settings::LIST_NODES_FILE);
    path("REJOIN_SQL_FILE", &Settings::REJOIN_SQL_FILE);
    path("MQ_CERT_DIR", &Settings::MQ_CERT_DIR);
    path("KEYS_DIR", &Settings::KEYS_DIR);
    path("SHARED_DATA_DIR", &Settings::SHARED_DATA_DIR);
    t["COMMON_FILES"] = [](Settings& s, const Reader& r, const Value& v) {
      s.COMMON_FILES.clear();
      if (!v.is_array()) r.fail("must be a list of absolute paths");
      for (const auto& item : v) s.COMMON_FILES.push_back(r.path_text(item));
    };
    number("CLUSTER_COMMAND_RUN_LIMIT", &Settings::CLUSTER_COMMAND_RUN_LIMIT);
    path("CLUSTER_STATE_DIR", &Settings::CLUSTER_STATE_DIR);
    t["SSH_KEY_FILE"] = [](Settings& s, const Reader& r, const Value& v) {
      s.SSH_KEY_FILE = r.text(v);
      if (!s.SSH_KEY_FILE.empty()) s.SSH_KEY_FILE = r.path_text(v);
    };
    path("SSH_KNOWN_HOSTS", &Settings::SSH_KNOWN_HOSTS);
    t["SSH_CONTROL_DIR"] = [](Settings& s, const Reader& r, const Value& v) {
      s.SSH_CONTROL_DIR = r.text(v);
      if (!s.SSH_CONTROL_DIR.empty()) s.SSH_CONTROL_DIR = r.path_text(v);
    };
    path("VQADM_PROGRAM", &Settings::VQADM_PROGRAM);
    path("STANDIN_STATE_DIR", &Settings::STANDIN_STATE_DIR);
    t["LOCAL_ES_PORT"] = [](Settings& s, const Reader& r, const Value& v) {
      if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > 65535)
        r.fail("must be a port number");
      s.LOCAL_ES_PORT = static_cast<int>(v.get<long long>());
    };
    text("RABBITMQ_USER", &Settings::RABBITMQ_USER);
    path("RABBITMQ_HOME", &Settings::RABBITMQ_HOME);
    path("RABBITMQ_PID_FILE", &Settings::RABBITMQ_PID_FILE);
    path("RABBITMQ_SERVER", &Settings::RABBITMQ_SERVER);
    path("RABBITMQCTL", &Settings::RABBITMQCTL);
    path("ERL_CALL", &Settings::ERL_CALL);
    path("RABBITMQ_CONF_ENV_FILE", &Settings::RABBITMQ_CONF_ENV_FILE);
    t["RABBITMQ_APP_USER"] = [](Settings& s, const Reader& r, const Value& v) {
      std::string user = r.text(v);
      if (user.empty()) r.fail("must be a non-empty text");
      s.RABBITMQ_APP_USER = user;
    };
    t["SME_EMBEDDED"] = [](Settings& s, const Reader& r, const Value& v) { s.SME_EMBEDDED = r.boolean(v); };
    t["SME_ROUTERS"] = [](Settings& s, const Reader& r, const Value& v) { s.SME_ROUTERS = r.texts(v); };
    path("FIREWALL_DIR", &Settings::FIREWALL_DIR);
    t["FIREWALL_APPLY"] = [](Settings& s, const Reader& r, const Value& v) { s.FIREWALL_APPLY = r.boolean(v); };
    return t;
  }();
  return table;
}

}  // namespace

std::string settings_path() {
  const char* overridden = std::getenv(kSettingsPathVariable);
  return overridden && *overridden ? overridden : kSettingsPath;
}

const std::vector<std::string>& settings_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& [key, setter] : setters()) k.push_back(key);
    return k;
  }();
  return keys;
}

Settings load_settings(const std::string& path) { return settings_from_document(read_yaml_file(path), path); }

Settings settings_from_document(const Value& doc, const std::string& path) {
  if (!doc.is_object()) throw PlatformError("bad settings file " + path + ": it must hold a mapping of settings");
  Settings s;
  s.path = path;
  for (const auto& [key, value] : doc.items()) {
    auto it = setters().find(key);
    if (it == setters().end()) throw PlatformError("bad settings file " + path + ": unknown setting " + key);
    it->second(s, Reader{path, key}, value);
  }
  if (!s.consts.SELF_NODE_ID.is_string() || s.consts.SELF_NODE_ID.get_ref<const std::string&>().empty())
    throw PlatformError("bad settings file " + path + ": SELF_NODE_ID is missing");

  const std::string version = text_form(s.consts.PG_VERSION);
  if (s.PG_BIN_DIR.empty()) s.PG_BIN_DIR = "/usr/lib/postgresql/" + version + "/bin";
  if (s.PG_DATA_DIR.empty()) s.PG_DATA_DIR = "/var/lib/pgsql/" + version + "/data";
  if (s.PG_LOG_FILE.empty())
    s.PG_LOG_FILE = std::filesystem::path(s.PG_DATA_DIR).parent_path().string() + "/postgresql.log";
  if (s.PG_PRIMARY_PASSFILE.empty())
    s.PG_PRIMARY_PASSFILE = std::filesystem::path(s.PG_DATA_DIR).parent_path().string() + "/.ha_primary.pgpass";
  if (!doc.contains("ZELVO_SERVICES")) s.ZELVO_SERVICES = {"rabbitmq-server", s.consts.ES_SERVICE, "php-fpm"};
  // A bad SERVICES entry, or an appliance service without an entry, fails here with the rest.
  ServiceTable table = service_table(s);
  for (const auto& name : s.ZELVO_SERVICES)
    if (!table.count(name))
      throw PlatformError("bad settings file " + path + ": ZELVO_SERVICES names an unknown service " + name);
  return s;
}

Settings load_settings() { return load_settings(settings_path()); }

}  // namespace ha::platform::local
