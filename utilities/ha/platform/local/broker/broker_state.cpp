#include "utilities/ha/platform/local/broker/broker_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/broker/broker.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/files.h"

namespace ha::platform::local {

namespace {

std::string unquoted(std::string v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

std::string value_of(const std::map<std::string, std::string>& env, const std::string& key) {
  // The file names its keys with or without the RABBITMQ_ prefix.
  for (const std::string& k : {key, "RABBITMQ_" + key}) {
    auto it = env.find(k);
    if (it != env.end() && !it->second.empty()) return it->second;
  }
  return "";
}

}  // namespace

std::string short_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) throw PlatformError("cannot read the host name");
  std::string host = name;
  return host.substr(0, host.find('.'));
}

std::string broker_env_value(const Settings& settings, const std::string& key) {
  return value_of(read_broker_env(settings.RABBITMQ_CONF_ENV_FILE), key);
}

std::string configured_node_name(const Settings& settings, const std::string& short_host) {
  std::string node = broker_env_value(settings, "NODENAME");
  if (node.empty()) node = "rabbit";
  if (node.find('@') == std::string::npos) node += "@" + short_host;
  return node;
}

std::map<std::string, std::string> read_broker_env(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env[line.substr(0, eq)] = unquoted(line.substr(eq + 1));
  }
  return env;
}

std::string broker_state_dir(const Settings& settings, const std::string& short_host) {
  const auto env = read_broker_env(settings.RABBITMQ_CONF_ENV_FILE);
  if (std::string dir = value_of(env, "MNESIA_DIR"); !dir.empty()) return dir;
  std::string base = value_of(env, "MNESIA_BASE");
  if (base.empty()) base = settings.RABBITMQ_HOME + "/mnesia";
  return base + "/" + configured_node_name(settings, short_host);
}

std::string move_broker_state_aside(const Settings& settings, spdlog::logger& log) {
  const std::string dir = broker_state_dir(settings, short_host_name());
  struct stat st {};
  // Not followed if a link: only the broker's own directory is moved.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    log.warn("The local broker has no cluster state at {} to move aside", dir);
    return "";
  }
  const std::string aside = dir + ".before-join-" + file_stamp();
  std::error_code ec;
  std::filesystem::rename(dir, aside, ec);
  if (ec) throw PlatformError("cannot move the local broker's cluster state " + dir + " aside: " + ec.message());
  log.warn("Moved the local broker's cluster state {} aside to {}", dir, aside);
  return aside;
}

namespace {

// The broker's Erlang VM, by the pid it wrote, when that process is one.
pid_t broker_vm_pid(const Settings& settings) {
  std::ifstream in(settings.RABBITMQ_PID_FILE);
  long pid = 0;
  if (!(in >> pid) || pid <= 1) return 0;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.rfind("beam", 0) == 0 ? static_cast<pid_t>(pid) : 0;
}

// A broker stuck in its start may not take a stop request before its start
// ends, which can be minutes: past the bound its VM is killed.
void stop_stuck_broker(ServiceManager& services, const Settings& settings, spdlog::logger& log) {
  try {
    CommandTimeCap cap(settings.MQ_START_TIMEOUT);
    services.stop(kBrokerService);
    return;
  } catch (const PlatformError& e) {
    log.warn("The local broker does not stop: {}", e.what());
  }
  if (const pid_t pid = broker_vm_pid(settings)) {
    log.warn("Killing the local broker's VM (pid {})", pid);
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  try {
    CommandTimeCap cap(settings.MQ_START_TIMEOUT);
    services.stop(kBrokerService);  // the service manager takes note that it is gone
  } catch (const PlatformError& e) {
    log.warn("The local broker's service does not report stopped: {}", e.what());
  }
}

}  // namespace

std::string start_broker_afresh_if_stuck(ServiceManager& services, const Settings& settings, spdlog::logger& log) {
  auto bounded_start = [&] {
    CommandTimeCap cap(settings.MQ_START_TIMEOUT);
    services.start(kBrokerService);
  };
  try {
    bounded_start();
    return "";
  } catch (const PlatformError& e) {
    // Forgotten by its cluster while it was down, at odds with its peers, or
    // waiting for tables of peers that are gone: its own cluster state keeps
    // it from starting.
    log.warn("The local broker does not start: {}", e.what());
    stop_stuck_broker(services, settings, log);
    const std::string aside = move_broker_state_aside(settings, log);
    if (aside.empty()) throw;
    try {
      bounded_start();
    } catch (const PlatformError& again) {
      throw PlatformError(std::string("the local broker does not start, even without its cluster state (kept in ") +
                          aside + "): " + again.what());
    }
    return aside;
  }
}

}  // namespace ha::platform::local
