#include "utilities/ha/platform/local/host/join_backup.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/platform/platform_fixture.h"

namespace ha::platform::local::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A join backup as the replica set-up leaves it: configuration files, and
// "data" linking to the data directory kept beside the data directory.
struct Node {
  TempDir dir;
  JoinBackupPlaces places{dir / "ha/join_cluster_backup", dir / "pgsql/data"};
  spdlog::logger log{"join-backup-test", std::make_shared<spdlog::sinks::null_sink_mt>()};

  Node() {
    fs::create_directories(dir / "ha");
    fs::create_directories(places.data_dir);
  }
  // Makes a backup keeping a data directory that holds `token`; gives the kept place.
  std::string backup(const std::string& token) {
    fs::create_directories(places.backup_dir);
    spit(places.backup_dir + "/postgresql.conf", token);
    const std::string kept = new_kept_data_dir(places.data_dir);
    fs::create_directories(kept);
    spit(kept + "/PG_VERSION", token);
    fs::create_directory_symlink(kept, places.backup_dir + "/data");
    return kept;
  }
  // The names in a folder, once the background removal is done with them.
  std::set<std::string> names(const std::string& folder, const std::set<std::string>& settled) {
    std::set<std::string> out;
    for (int i = 0; i < 100; ++i) {
      out.clear();
      for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
      if (out == settled) break;
      std::this_thread::sleep_for(50ms);
    }
    return out;
  }
};

std::string name_of(const std::string& path) { return fs::path(path).filename().string(); }

TEST(JoinBackup, TheDataDirectoryIsFoundThroughItsLinkOnlyWhereTheBackupPutsIt) {
  Node n;
  EXPECT_EQ(kept_data_dir(n.places.backup_dir, n.places.data_dir), std::nullopt);
  const std::string kept = n.backup("one");
  EXPECT_EQ(kept_data_dir(n.places.backup_dir, n.places.data_dir), kept);
  EXPECT_TRUE(data_dir_renames_in_place(n.places.data_dir));

  // A link to anything else is no kept data directory.
  const std::string link = n.places.backup_dir + "/data";
  for (const std::string& elsewhere : {n.dir / "pgsql", n.dir / "other/data.join_backup-x", std::string("/etc")}) {
    SCOPED_TRACE(elsewhere);
    fs::remove(link);
    fs::create_directory_symlink(elsewhere, link);
    EXPECT_EQ(kept_data_dir(n.places.backup_dir, n.places.data_dir), std::nullopt);
  }
  // A plain folder (a data directory that had to be copied) is one.
  fs::remove(link);
  fs::create_directories(link);
  EXPECT_EQ(kept_data_dir(n.places.backup_dir, n.places.data_dir), link);
}

// Joins that stop and start again keep only the latest older backup, until a
// join succeeds; a rolled-back join only uses up its own.
TEST(JoinBackup, AtMostOneOlderBackupIsKeptUntilAJoinSucceeds) {
  Node n;
  EXPECT_EQ(set_aside_join_backup(n.places, n.log), std::nullopt);  // nothing there yet

  n.backup("first");
  const std::optional<std::string> first_old = set_aside_join_backup(n.places, n.log);
  ASSERT_TRUE(first_old);
  const std::string second_kept = n.backup("second");
  const std::optional<std::string> second_old = set_aside_join_backup(n.places, n.log);
  ASSERT_TRUE(second_old);
  EXPECT_FALSE(fs::exists(*first_old));
  EXPECT_EQ(slurp(*second_old + "/data/PG_VERSION"), "second");  // its data directory goes with it
  const std::string third_kept = n.backup("third");
  EXPECT_EQ(n.names(n.dir / "ha", {name_of(n.places.backup_dir), name_of(*second_old)}),
            (std::set<std::string>{name_of(n.places.backup_dir), name_of(*second_old)}));
  EXPECT_EQ(n.names(n.dir / "pgsql", {"data", name_of(second_kept), name_of(third_kept)}),
            (std::set<std::string>{"data", name_of(second_kept), name_of(third_kept)}));

  // Rolled back: its own backup goes, the older one stays.
  remove_join_backups(n.places, false, n.log);
  EXPECT_FALSE(fs::exists(n.places.backup_dir));
  EXPECT_EQ(n.names(n.dir / "ha", {name_of(*second_old)}), (std::set<std::string>{name_of(*second_old)}));
  EXPECT_EQ(n.names(n.dir / "pgsql", {"data", name_of(second_kept)}),
            (std::set<std::string>{"data", name_of(second_kept)}));

  // Succeeded: nothing of any backup is left.
  n.backup("fourth");
  remove_join_backups(n.places, true, n.log);
  EXPECT_EQ(n.names(n.dir / "ha", {}), (std::set<std::string>{}));
  EXPECT_EQ(n.names(n.dir / "pgsql", {"data"}), (std::set<std::string>{"data"}));
}

// A removal cut short leaves names that the next removal takes along.
TEST(JoinBackup, WhatAnInterruptedRemovalLeftGoesWithTheNextOne) {
  Node n;
  const std::string stray_backup = n.places.backup_dir + ".removing-20270101000000-abc";
  const std::string orphan = new_kept_data_dir(n.places.data_dir);
  fs::create_directories(stray_backup);
  fs::create_directories(orphan);
  spit(n.dir / "pgsql/data.aside-1", "not ours");
  remove_join_backups(n.places, false, n.log);
  EXPECT_EQ(n.names(n.dir / "ha", {}), (std::set<std::string>{}));
  EXPECT_EQ(n.names(n.dir / "pgsql", {"data", "data.aside-1"}), (std::set<std::string>{"data", "data.aside-1"}));
}

}  // namespace
}  // namespace ha::platform::local::testing
