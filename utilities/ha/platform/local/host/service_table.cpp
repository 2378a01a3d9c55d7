#include "utilities/ha/platform/local/host/service_table.h"

#include <filesystem>

#include "utilities/ha/platform/errors.h"

namespace ha::platform::local {

namespace {

[[noreturn]] void bad(const Settings& s, const std::string& name, const std::string& why) {
  throw PlatformError("bad settings file " + s.path + ": SERVICES " + name + " " + why);
}

std::vector<std::string> argv_of(const Settings& s, const std::string& name, const Value& v) {
  if (!v.is_array() || v.empty()) bad(s, name, "needs a non-empty list of texts for a command");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) bad(s, name, "needs a non-empty list of texts for a command");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::vector<std::string>> commands_of(const Settings& s, const std::string& name, const Value& v) {
  if (v.is_array() && !v.empty() && v.front().is_string()) return {argv_of(s, name, v)};
  if (!v.is_array() || v.empty()) bad(s, name, "needs a command or a list of commands");
  std::vector<std::vector<std::string>> out;
  for (const auto& item : v) out.push_back(argv_of(s, name, item));
  return out;
}

std::string text_of(const Settings& s, const std::string& name, const Value& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) bad(s, name, "needs a text");
  return v.get<std::string>();
}

ServiceSpec from_settings(const Settings& s, const std::string& name, const Value& entry) {
  if (!entry.is_object()) bad(s, name, "must be a mapping");
  ServiceSpec spec;
  spec.name = name;
  for (const auto& [key, v] : entry.items()) {
    if (key == "exec")
      spec.exec = argv_of(s, name, v);
    else if (key == "start")
      spec.start = commands_of(s, name, v);
    else if (key == "stop")
      spec.stop = commands_of(s, name, v);
    else if (key == "status")
      spec.status = argv_of(s, name, v);
    else if (key == "pid_file")
      spec.pid_file = text_of(s, name, v);
    else if (key == "user")
      spec.user = text_of(s, name, v);
    else if (key == "cwd")
      spec.cwd = text_of(s, name, v);
    else if (key == "unit")
      spec.unit = text_of(s, name, v);
    else if (key == "env") {
      if (!v.is_object()) bad(s, name, "env must be a mapping of texts");
      for (const auto& [var, value] : v.items()) {
        if (!value.is_string()) bad(s, name, "env must be a mapping of texts");
        spec.env.emplace_back(var, value.get<std::string>());
      }
    } else {
      bad(s, name, "has an unknown key " + key);
    }
  }
  if (spec.exec.empty() == spec.start.empty()) bad(s, name, "needs either exec or start");
  if (!spec.start.empty() && spec.stop.empty()) bad(s, name, "needs stop commands");
  if (!spec.start.empty() && spec.status.empty() && spec.pid_file.empty())
    bad(s, name, "needs a status command or a pid file");
  return spec;
}

}  // namespace

// Names become file names in the supervisor's folders.
bool valid_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '@'))
      return false;
  return true;
}

ServiceTable service_table(const Settings& s) {
  ServiceTable table;
  auto add = [&table, &s](ServiceSpec spec) {
    if (!valid_name(spec.name)) throw PlatformError("bad settings file " + s.path + ": bad service name " + spec.name);
    if (spec.unit.empty()) spec.unit = spec.name;
    table[spec.name] = std::move(spec);
  };

  const std::string pg_ctl = s.PG_BIN_DIR + "/pg_ctl";
  ServiceSpec pg;
  pg.name = s.consts.POSTGRES_SERVICE;
  pg.start = {{pg_ctl, "-D", s.PG_DATA_DIR, "-l", s.PG_LOG_FILE, "-w", "-t", "120", "start"}};
  pg.stop = {{pg_ctl, "-D", s.PG_DATA_DIR, "-m", "fast", "-w", "-t", "120", "stop"}};
  pg.status = {pg_ctl, "-D", s.PG_DATA_DIR, "status"};
  pg.pid_file = s.PG_DATA_DIR + "/postmaster.pid";
  pg.user = text_form(s.consts.PG_OS_USER);
  add(pg);

  ServiceSpec mq;
  mq.name = "rabbitmq-server";
  mq.start = {{s.RABBITMQ_SERVER, "-detached"}, {s.RABBITMQCTL, "wait", "--timeout", "120", s.RABBITMQ_PID_FILE}};
  mq.stop = {{s.RABBITMQCTL, "stop", s.RABBITMQ_PID_FILE}};
  mq.pid_file = s.RABBITMQ_PID_FILE;
  mq.user = s.RABBITMQ_USER;
  mq.cwd = s.RABBITMQ_HOME;  // Erlang writes crash dumps into its working directory
  mq.env = {{"HOME", s.RABBITMQ_HOME},
            {"RABBITMQ_PID_FILE", s.RABBITMQ_PID_FILE},
            {"RABBITMQ_CONF_ENV_FILE", s.RABBITMQ_CONF_ENV_FILE}};
  add(mq);

  ServiceSpec ha;
  ha.name = s.consts.HA_SERVICE;
  ha.exec = {s.HA_SERVICE_PROGRAM};
  // The service reads the same settings as the node that started it.
  ha.env = {{kSettingsPathVariable, s.path}};
  add(ha);

  for (const std::string& name : {s.consts.ES_SERVICE, std::string("php-fpm")}) {
    ServiceSpec standin;
    standin.name = name;
    standin.exec = {s.STANDIN_PROGRAM, "--name", name};
    standin.stand_in = true;
    add(standin);
  }

  for (const auto& [name, entry] : s.SERVICES.items()) add(from_settings(s, name, entry));
  return table;
}

}  // namespace ha::platform::local
