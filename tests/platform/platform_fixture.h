// Platform tests run on the real machine, in a temporary folder that holds
// every path the settings name.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "utilities/ha/platform/local/host/yaml.h"
#include "utilities/ha/platform/local/local_platform.h"

namespace ha::platform::local::testing {

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ha-platform-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline mode_t mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Gives a file (not what a link names) to an account; false when it cannot.
inline bool give_to(const std::string& path, const std::string& account) {
  const struct passwd* pw = ::getpwnam(account.c_str());
  return pw && ::lchown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

// Settings whose every path lies in `dir`, with stand-ins for every service.
inline Value settings_document(const TempDir& dir) {
  const std::string standin = ZELVO_STANDIN_PROGRAM;
  auto standin_for = [&](const std::string& name) { return Value{{"exec", {standin, "--name", name}}}; };
  return Value{
      {"SELF_NODE_ID", "node-test"},
      {"CONF_FILE", dir / "conf/zelvo.yml"},
      {"DEFAULT_ZELVO_CONN_FILE", dir / "conf/zelvo.yml.default"},
      {"BKP_ZELVO_CONN_FILE", dir / "conf/zelvo.yml.bkp"},
      {"FLAG_ALLOW_PRIMARY_NODE_LEAVE_CLUSTER", dir / "conf/allow_primary_leave"},
      {"TEST_DR_BACKUP_DIR_TOP", dir / "firedrill_backup"},
      {"SUSPEND_CLUSTER_BACKUP_DIR_TOP", dir / "suspend_backup"},
      {"HA_LOG_FILE", dir / "log/ha.log"},
      {"JOIN_FLAG_FILE", dir / "state/joincluster_in_progress"},
      {"JOIN_BACKUP_DIR", dir / "state/join_backup"},
      {"DISCARDED_DATA_DIR", dir / "state/discarded_data"},
      {"GENERATED_CONF_DIR", dir / "conf/generated"},
      {"GLOBAL_SETTINGS_FILE", dir / "conf/settings.yml"},
      {"EXPORT_FILE", dir / "conf/zelvo_export.yml"},
      {"VERSION_FILE", dir / "VERSION"},
      {"SSH_CONTROL_DIR", ""},  // each ssh run on its own, unless a test shares them
      {"RABBITMQ_HOME", dir / "rabbitmq"},
      {"SERVICE_MANAGER", "supervisor"},
      {"SERVICE_STATE_DIR", dir / "services"},
      {"SERVICE_LOG_DIR", dir / "log"},
      {"SERVICE_STOP_TIMEOUT", 5},
      {"HA_SERVICE_SOCKET", dir / "run/ha_service.sock"},
      {"STANDIN_PROGRAM", standin},
      {"HA_TUNABLES", {{"heartbeat_interval", 7}}},
      {"SERVICES",
       {{"postgresql", standin_for("postgresql")},
        {"rabbitmq-server", standin_for("rabbitmq-server")},
        {"zelvo-ha", standin_for("zelvo-ha")}}},
  };
}

// A node's platform in a temporary folder; services are stand-ins.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "conf");
    settings_file = dir / "platform.yml";
    write_yaml_file(settings_file, settings_document(dir));
  }
  void TearDown() override {
    if (local_) {
      // Nothing a test started may outlive it.
      for (const auto& name : local_->settings().ZELVO_SERVICES) local_->service_manager().stop(name);
      for (const char* name : {"postgresql", "zelvo-ha"}) local_->service_manager().stop(name);
    }
  }

  LocalPlatform& local() {
    if (!local_) local_ = std::make_unique<LocalPlatform>(load_settings(settings_file));
    return *local_;
  }
  Platform& platform() { return local().platform(); }

  TempDir dir;
  std::string settings_file;

 private:
  std::unique_ptr<LocalPlatform> local_;
};

}  // namespace ha::platform::local::testing
