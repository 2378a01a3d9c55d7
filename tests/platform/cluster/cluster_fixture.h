// Platform tests of the cluster parts: a node whose appliance paths lie in a
// temporary folder, and a "primary" whose paths lie in another.
//
// A stand-in ssh on PATH plays the remote side: it records its arguments,
// refuses unless batch mode, strict host-key checking and the node's known
// hosts are asked for, and runs the remote command line through /bin/sh on
// this machine with the node's folder replaced by the primary's, so the
// "remote" paths are the primary's. Host names starting with "unreachable"
// fail as ssh does.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/platform_fixture.h"

namespace ha::platform::local::testing {

inline void write_program(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  spit(path, text);
  ::chmod(path.c_str(), 0755);
}

// The lines of a file (an empty list when there is none).
inline std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::string text = slurp(path), line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

class ClusterTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    Value doc = settings_document(dir);
    const Value extra = cluster_settings(dir);
    for (const auto& [key, value] : extra.items()) doc[key] = value;
    write_yaml_file(settings_file, doc);

    // The primary's tree mirrors the node's.
    std::filesystem::create_directories(primary / "keys");
    write_program(dir / "bin/ssh", R"(#!/bin/bash
{ printf '%s\n' "$@"; echo "@@end"; } >>"$FAKE_SSH_LOG"
args=" $* "
for want in BatchMode=yes StrictHostKeyChecking=yes "UserKnownHostsFile=$FAKE_SSH_KNOWN_HOSTS"; do
  case $args in *" $want "*) ;; *) echo "fake ssh: $want was not asked for" >&2; exit 255 ;; esac
done
host=${@: -2:1}
line=${@: -1}
case $host in unreachable*) echo "ssh: connect to host $host port 22: Connection refused" >&2; exit 255 ;; esac
case $host in hung*) exec sleep 30 ;; esac
exec /bin/sh -c "${line//$FAKE_SSH_LOCAL/$FAKE_SSH_REMOTE}"
)");
    // The administration tool records its arguments in its own tree.
    for (const TempDir* tree : {&dir, &primary})
      write_program(*tree / "bin/vqadm",
                    "#!/bin/sh\nprintf '%s\\n' \"$@\" >>\"" + (*tree / "vqadm.args") + "\"\necho vqadm ran\n");
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir / "bin") + ":" + old_path_).c_str(), 1);
    ::setenv("FAKE_SSH_LOG", (dir / "ssh.log").c_str(), 1);
    ::setenv("FAKE_SSH_LOCAL", dir.path().c_str(), 1);
    ::setenv("FAKE_SSH_REMOTE", primary.path().c_str(), 1);
    ::setenv("FAKE_SSH_KNOWN_HOSTS", (dir / "ssh/known_hosts").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    PlatformTest::TearDown();
  }

  static Value cluster_settings(const TempDir& d) {
    return Value{{"KEYS_DIR", d / "keys"},
                 {"SHARED_DATA_DIR", d / "shared"},
                 {"COMMON_FILES", {d / "conf/common"}},
                 {"CLUSTER_STATE_DIR", d / "state/cluster"},
                 {"STANDIN_STATE_DIR", d / "standins"},
                 {"SSH_KEY_FILE", d / "ssh/id_ed25519"},
                 {"SSH_KNOWN_HOSTS", d / "ssh/known_hosts"},
                 {"SSH_CONTROL_DIR", d / "ssh/control"},
                 {"VQADM_PROGRAM", d / "bin/vqadm"},
                 {"LOCAL_ES_PORT", 9201}};
  }

  // Every ssh run so far: its arguments.
  std::vector<std::vector<std::string>> ssh_runs() const {
    std::vector<std::vector<std::string>> runs(1);
    for (const auto& line : lines_of(dir / "ssh.log")) {
      if (line == "@@end")
        runs.emplace_back();
      else
        runs.back().push_back(line);
    }
    runs.pop_back();
    return runs;
  }
  // The arguments the administration tool was run with on this node, or on the "primary".
  std::vector<std::string> vqadm_args() const { return lines_of(dir / "vqadm.args"); }
  std::vector<std::string> primary_vqadm_args() const { return lines_of(primary / "vqadm.args"); }

  // A node configuration whose primary is `host`.
  static Value config_with_primary(const std::string& host) {
    return Value{{POSTGRES_SECTION, {{PG_HOST, host}, {PG_PORT, 5432}, {PG_PWD, "pg-secret"}, {PG_EXTERNAL, false}}},
                 {MQ_SECTION, {{MQ_HOST, "node2"}, {MQ_HOST_PRIMARY, host}}}};
  }

  TempDir primary;

 private:
  std::string old_path_;
};

}  // namespace ha::platform::local::testing
