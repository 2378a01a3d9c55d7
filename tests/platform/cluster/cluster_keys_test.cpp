#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/cluster/cluster_fixture.h"
#include "utilities/ha/platform/errors.h"

namespace ha::platform::local::testing {
namespace {

class KeysTest : public ClusterTest {
 protected:
  SharedData& shared() { return platform().shared_data; }
  std::string key(const std::string& name) const { return dir / ("keys/" + name); }
  std::string primary_key(const std::string& name) const { return primary / ("keys/" + name); }
  // Relies on the fixture having made the primary's keys folder. The node's own is not made there,
  // so tests that write a key before share_keys() create it first.
  void give_primary(const std::string& name, const std::string& content) { spit(primary_key(name), content); }
  // Every file under `root` is owner-only, and every folder too.
  static void expect_owner_only(const std::string& root) {
    // The iterator does not visit `root` itself, so its mode is checked separately.
    EXPECT_EQ(mode_of(root), 0700u) << root;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      EXPECT_EQ(mode_of(e.path().string()), e.is_directory() ? 0700u : 0600u) << e.path();
  }
};

TEST_F(KeysTest, ShareKeysMakesMissingKeysAndMakesEveryKeyFileOwnerOnly) {
  // The folder and the key start out readable by others, so the check shows that existing modes
  // are tightened and not just those of new files.
  std::filesystem::create_directories(dir / "keys");
  ::chmod((dir / "keys").c_str(), 0755);
  spit(key("active.key"), "existing-active-key\n");
  ::chmod(key("active.key").c_str(), 0644);

  shared().share_keys();
  EXPECT_EQ(slurp(key("active.key")), "existing-active-key\n");
  EXPECT_EQ(slurp(key("encryption.key")).size(), 65u);  // 64 hexadecimal digits and a line end
  expect_owner_only(dir / "keys");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "shared"));

  // A key file that holds no key is not shared as one.
  spit(key("active.key"), "");
  EXPECT_THROW(shared().share_keys(), PlatformError);
}

TEST_F(KeysTest, ImportTakesThePrimarysActiveKeyAndKeepsTheNodesOwnForLater) {
  std::filesystem::create_directories(dir / "keys");
  spit(key("active.key"), "own-key\n");
  give_primary("active.key", "primary-key\n");

  shared().import_active_key_for_join_cluster(config_with_primary("node1"));
  EXPECT_EQ(slurp(key("active.key")), "primary-key\n");
  expect_owner_only(dir / "keys");
  expect_owner_only(dir / "state/cluster");
  // The host is the last argument but one of an ssh run; the last is the remote command line.
  EXPECT_EQ(ssh_runs().at(0)[ssh_runs()[0].size() - 2], "node1");
  // The key never reaches the log.
  EXPECT_EQ(local().secrets().apply("primary-key"), "********");

  // Importing the same key again keeps the node's own key set aside.
  shared().import_active_key_for_join_cluster(config_with_primary("node1"));
  // The second import found the primary's key already in place. Had it set that aside, the node's
  // own key would be lost and this would bring back "primary-key".
  shared().restore_appliance_keys();
  EXPECT_EQ(slurp(key("active.key")), "own-key\n");
  EXPECT_THROW(shared().restore_appliance_keys(), PlatformError);  // nothing set aside any more
}

// Whatever the reason for the failure, the node's active key must survive it. The "two\nlines\n"
// case shows that content of more than one line is not accepted as a key.
TEST_F(KeysTest, ImportRaisesWhenThePrimarysKeyCannotBeHad) {
  std::filesystem::create_directories(dir / "keys");
  spit(key("active.key"), "own-key\n");
  struct Case {
    const char* why;
    Value config;
    const char* primary_content;  // nullptr: the primary has no key file
  } cases[] = {
      {"unreachable primary", config_with_primary("unreachable1"), "primary-key\n"},
      {"no key on the primary", config_with_primary("node1"), nullptr},
      {"not a key", config_with_primary("node1"), "two\nlines\n"},
      {"empty key", config_with_primary("node1"), ""},
      {"no primary named", Value{{MQ_SECTION, Value::object()}}, "primary-key\n"},
  };
  for (const auto& c : cases) {
    // Clears what the case before left: the first one writes a good key, with which the second,
    // meant to have none, would succeed. Removing a file that is not there is no error.
    std::filesystem::remove(primary_key("active.key"));
    if (c.primary_content) give_primary("active.key", c.primary_content);
    EXPECT_THROW(shared().import_active_key_for_join_cluster(c.config), PlatformError) << c.why;
    EXPECT_EQ(slurp(key("active.key")), "own-key\n") << c.why;
  }
}

TEST_F(KeysTest, TheEncryptionKeyBackupIsOwnerOnlyAndRestoresTheKey) {
  EXPECT_THROW(shared().backup_encryption_key(), PlatformError);  // no key yet
  shared().share_keys();
  const std::string original = slurp(key("encryption.key"));
  shared().backup_encryption_key();
  expect_owner_only(dir / "state/cluster");
  // Stands for the cluster's key taking the place of the node's, so the restore has something to
  // undo.
  spit(key("encryption.key"), "the-cluster's-key\n");
  shared().restore_encryption_key();
  EXPECT_EQ(slurp(key("encryption.key")), original);
  EXPECT_EQ(mode_of(key("encryption.key")), 0600u);
  shared().remove_backedup_encryption_key();
  shared().remove_backedup_encryption_key();  // nothing left: fine
  EXPECT_THROW(shared().restore_encryption_key(), PlatformError);
}

TEST_F(KeysTest, SyncTakesThePrimarysSharedDataAndARolledBackJoinPutsTheNodesBack) {
  shared().share_keys();
  const std::string own_encryption = slurp(key("encryption.key"));
  spit(dir / "shared/own.txt", "own data");
  std::filesystem::create_directories(primary / "shared/sub");
  spit(primary / "shared/sub/cluster.txt", "cluster data");
  give_primary("encryption.key", "cluster-encryption-key\n");
  std::filesystem::create_directories(dir / "conf");
  // sync_shared_data() is given no configuration, so the primary to fetch from has to be named in
  // the node's own file.
  write_yaml_file(dir / "conf/zelvo.yml", config_with_primary("node1"));
  // Marks a join as under way. restore_shared_data() puts the node's data back while the flag is
  // there, and leaves the cluster's in place once it is removed.
  platform().host.create_joincluster_flagfile();

  shared().sync_shared_data("active");
  EXPECT_EQ(slurp(dir / "shared/sub/cluster.txt"), "cluster data");
  // The primary's folder replaces the node's and is not merged into it: own.txt must be gone until
  // the restore.
  EXPECT_FALSE(std::filesystem::exists(dir / "shared/own.txt"));
  EXPECT_EQ(slurp(key("encryption.key")), "cluster-encryption-key\n");
  expect_owner_only(dir / "keys");

  shared().restore_shared_data();
  EXPECT_EQ(slurp(dir / "shared/own.txt"), "own data");
  EXPECT_FALSE(std::filesystem::exists(dir / "shared/sub"));
  EXPECT_EQ(slurp(key("encryption.key")), own_encryption);

  // After a finished join there is nothing of it to put back.
  shared().sync_shared_data("passive");
  platform().host.remove_joincluster_flagfile();
  shared().restore_shared_data();
  EXPECT_EQ(slurp(dir / "shared/sub/cluster.txt"), "cluster data");

  // Both "active" and "passive" are accepted above; a faulted node may not sync.
  EXPECT_THROW(shared().sync_shared_data("faulted"), PlatformError);
}

// The encryption key can be fetched but the shared folder cannot. Installing the key alone would
// leave the node with the cluster's key beside its own data, so neither may change.
TEST_F(KeysTest, ASyncThatCannotFetchEverythingChangesNothing) {
  shared().share_keys();
  spit(dir / "shared/own.txt", "own data");
  std::filesystem::create_directories(dir / "conf");
  write_yaml_file(dir / "conf/zelvo.yml", config_with_primary("node1"));
  give_primary("encryption.key", "cluster-encryption-key\n");  // but no shared folder on the primary
  const std::string own_encryption = slurp(key("encryption.key"));
  EXPECT_THROW(shared().sync_shared_data("active"), PlatformError);
  EXPECT_EQ(slurp(dir / "shared/own.txt"), "own data");
  EXPECT_EQ(slurp(key("encryption.key")), own_encryption);
}

}  // namespace
}  // namespace ha::platform::local::testing
