/*
 * Exercises the platform's host object on the machine itself, with its files kept in the fixture's
 * temporary directory. The tests reach it through the accessor in HostTest and expect a refusal to
 * surface as PlatformError. Where a call has a lasting effect, the test checks the disk
 * afterwards: modes, flag files, removed folders. The version check runs a stub found through
 * PATH, so that test changes the environment of the whole process and puts it back before it ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "tests/platform/platform_fixture.h"
#include "utilities/ha/platform/errors.h"

namespace ha::platform::local::testing {
namespace {

class HostTest : public PlatformTest {
 protected:
  Host& host() { return platform().host; }
};

TEST_F(HostTest, TimeNamesAndIds) {
  EXPECT_TRUE(std::regex_match(host().get_ha_format_timestamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  const std::string id = host().uuid4_hex();
  // The pattern adds up to 32 digits without dashes (12+1+3+1+15). The 13th must be 4, the version
  // of a random UUID, and the 17th one of 8, 9, a or b, its variant.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
  EXPECT_NE(host().uuid4_hex(), id);
  EXPECT_FALSE(host().get_fqdn().empty());
  EXPECT_THROW(host().sleep(-1), PlatformError);
  host().sleep(0.01);
}

TEST_F(HostTest, HostNameValidation) {
  host().validate_hostnames({"node1", "db.example.com", "", "127.0.1.2", "::1", "fe80::1", "a-b.c-d"});
  // The bad name comes second, after a good one, so a check that looked only at the first entry
  // would fail here.
  for (const char* bad : {"-rf", "a b", "a;b", "$(x)", "a..b", "a_b", "node1,node2", "-", "a.-b"})
    EXPECT_THROW(host().validate_hostnames({"ok", bad}), PlatformError) << bad;
}

TEST_F(HostTest, OwnerOnlyPermissionsForABackupDirectory) {
  const std::string backup = dir / "backup";
  host().make_dirs(backup + "/nested");
  EXPECT_TRUE(host().is_dir(backup + "/nested"));
  ::chmod(backup.c_str(), 0777);
  host().assign_owner_perm(backup + "/");  // the working path, with its slash
  EXPECT_EQ(mode_of(backup), 0700u);
  const std::string link = dir / "link";
  std::filesystem::create_symlink(backup, link);
  // A link is refused even though it leads to a directory that was accepted just above.
  EXPECT_THROW(host().assign_owner_perm(link), PlatformError);
  EXPECT_THROW(host().assign_owner_perm(dir / "missing"), PlatformError);
}

TEST_F(HostTest, FileTests) {
  spit(dir / "f", "x");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(host().is_file(dir / "f"));
  EXPECT_FALSE(host().is_dir(dir / "f"));
  // The link itself counts as existing although its target is gone, while is_file follows it and
  // finds nothing.
  EXPECT_TRUE(host().path_exists(dir / "dangling"));
  EXPECT_FALSE(host().is_file(dir / "dangling"));
  EXPECT_FALSE(host().path_exists(dir / "nothing"));
  host().remove_file(dir / "f");
  host().remove_file(dir / "f");  // already gone: fine
  EXPECT_FALSE(host().path_exists(dir / "f"));
  EXPECT_THROW(host().remove_file(dir.path()), PlatformError);
}

TEST_F(HostTest, TheJoinFlagAndTheJoinBackup) {
  // The answer is the inverse of the flag: no flag file means the last join finished, so a node
  // that never joined reads as finished too.
  EXPECT_TRUE(host().is_previous_joincluster_successfully_finished());
  host().create_joincluster_flagfile();
  EXPECT_FALSE(host().is_previous_joincluster_successfully_finished());
  EXPECT_EQ(mode_of(local().settings().JOIN_FLAG_FILE), 0600u);
  host().remove_joincluster_flagfile();
  EXPECT_TRUE(host().is_previous_joincluster_successfully_finished());

  const std::string backup = local().settings().JOIN_BACKUP_DIR;
  std::filesystem::create_directories(backup + "/data/base");
  spit(backup + "/data/base/file", "x");
  host().cleanup_backup_dir();
  EXPECT_FALSE(std::filesystem::exists(backup));
  host().cleanup_backup_dir();  // nothing left: fine
}

// The primary's version is read over SSH; a stand-in ssh on PATH answers.
TEST_F(HostTest, TheVersionMustMatchThePrimarys) {
  const std::string bin = dir / "bin";
  std::filesystem::create_directories(bin);
  // The stub writes its arguments one per line to ssh-args, then prints their-version as the
  // remote file's content.
  spit(bin + "/ssh",
       "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir / "ssh-args") + "\ncat " + (dir / "their-version") + "\n");
  ::chmod((bin + "/ssh").c_str(), 0755);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  spit(local().settings().VERSION_FILE, "1.4.2\n");

  spit(dir / "their-version", "1.4.2\n");
  EXPECT_NO_THROW(host().validate_version("node2"));
  // The node's own ssh: batch mode, strict host-key checking against its known hosts, its key.
  EXPECT_EQ(slurp(dir / "ssh-args"),
            "-o\nBatchMode=yes\n-o\nStrictHostKeyChecking=yes\n-o\nUserKnownHostsFile=/root/.ssh/known_hosts\n-o\n"
            "ConnectTimeout=10\n-o\nServerAliveInterval=15\n-o\nServerAliveCountMax=4\n-i\n/root/.ssh/"
            "id_ed25519\n-o\nIdentitiesOnly=yes\n-l\nroot\n--\nnode2\ncat -- " +
                local().settings().VERSION_FILE + "\n");
  spit(dir / "their-version", "1.5.0\n");
  // 1.4.2 here against 1.5.0 there must throw.
  EXPECT_THROW(host().validate_version("node2"), PlatformError);
  ::setenv("PATH", old_path.c_str(), 1);

  for (const Value& bad : {Value(""), Value(nullptr), Value("-oProxyCommand=x"), Value(7)})
    EXPECT_THROW(host().validate_version(bad), PlatformError) << bad.dump();
}

}  // namespace
}  // namespace ha::platform::local::testing
