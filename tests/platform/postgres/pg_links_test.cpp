// The data directory belongs to the PostgreSQL account, which can put a link,
// a FIFO or a folder where a configuration file belongs. Root copies those
// files out (the join backup, the fire-drill and suspension backups) and back
// in (their restore, the allow-list): none of that may read through a link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/platform/postgres/pg_node.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"

namespace ha::testing {
namespace {

using namespace ha::platform;
namespace fs = std::filesystem;

const std::string kSecret = "ROOT-ONLY-SECRET-7f3a";

// Whether any file below `dir` holds the secret.
bool holds_secret(const std::string& dir) {
  if (!fs::exists(dir)) return false;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(kSecret) != std::string::npos) return true;
  }
  return false;
}

// What the PostgreSQL account can put in a file's place.
struct Planted {
  const char* kind;
  std::function<void(const std::string& path, const std::string& secret_file)> plant;
};

const Planted kPlanted[] = {
    {"a link to a root-only file", [](const std::string& p, const std::string& s) { fs::create_symlink(s, p); }},
    {"a dangling link", [](const std::string& p, const std::string&) { fs::create_symlink("/nonexistent/x", p); }},
    {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
    {"a folder", [](const std::string& p, const std::string&) { fs::create_directory(p); }},
};

class PgLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/pg-links-root-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_dir = dir;
    secret_file = root_dir + "/id_rsa";
    local::write_file_atomic(secret_file, kSecret + "\n", 0600);
  }
  void TearDown() override { fs::remove_all(root_dir); }

  // Puts the planted entry in place of `name` in the data directory, runs
  // `body`, and puts the original file back.
  void with_planted(const Planted& planted, const std::string& name, const std::function<void()>& body) {
    const std::string path = c.data_dir() + "/" + name;
    std::optional<local::RegularFile> original = local::read_regular_file(c.data_dir(), name);
    ASSERT_TRUE(original) << name;
    fs::remove(path);
    planted.plant(path, secret_file);
    body();
    fs::remove_all(path);
    local::write_file_atomic(path, original->text, original->mode, original->owner);
  }

  // Expects `op` to refuse with an error that names the file.
  static void refuses(const std::function<void()>& op, const std::string& name, const std::string& what) {
    try {
      op();
      ADD_FAILURE() << what << ": accepted";
    } catch (const PlatformError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << what << ": " << e.what();
    }
  }

  PgCluster& c = shared_cluster("links");
  PgNode node{c, "node-2"};
  std::string root_dir, secret_file;
};

TEST_F(PgLinksTest, ConfigurationBackupRefusesAnythingButARegularFile) {
  for (const Planted& planted : kPlanted) {
    for (const std::string name : {"pg_ident.conf", "postgresql.conf"}) {
      std::string what = name + " as " + planted.kind;
      std::string backup = c.dir() + "/drill_backup/";
      fs::remove_all(backup);
      with_planted(planted, name, [&] {
        refuses([&] { node.pg->take_postgresql_configuration_backup(backup, false, false); }, name, what);
      });
      EXPECT_FALSE(holds_secret(backup)) << what;
    }
  }
}

TEST_F(PgLinksTest, ReplicaSetUpRefusesBeforeTheDatabaseStops) {
  // Refused before anything happens: the primary is never asked.
  Value nowhere = c.pg_config();
  nowhere[PG_PORT] = free_port();
  for (const Planted& planted : kPlanted) {
    for (const std::string name : {"pg_ident.conf", "pg_hba.conf", "standby.signal"}) {
      std::string what = name + " as " + planted.kind;
      const std::string path = c.data_dir() + "/" + name;
      if (name == "standby.signal") local::write_file_atomic(path, "", 0600, local::account_ids("postgres"));
      with_planted(planted, name, [&] {
        refuses([&] { node.pg->configure_secondary_postgres(nowhere, "passive", true, false, false, false, false); },
                name, what);
        EXPECT_TRUE(c.running()) << what;
        EXPECT_FALSE(fs::exists(c.settings().join_backup_dir)) << what;
        EXPECT_FALSE(holds_secret(c.data_dir())) << what;
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(path))) << what;  // left as it was
      });
      if (name == "standby.signal") fs::remove(path);
    }
  }
  EXPECT_TRUE(c.running());
}

TEST_F(PgLinksTest, AllowListRefusesALinkedPgHba) {
  for (const Planted& planted : kPlanted) {
    with_planted(planted, "pg_hba.conf", [&] {
      refuses([&] { node.pg->allow_external_connection_and_replication({"127.0.0.1"}, c.pg_config()); }, "pg_hba.conf",
              planted.kind);
      refuses([&] { node.pg->block_node_connection("127.0.0.1"); }, "pg_hba.conf", planted.kind);
      EXPECT_FALSE(holds_secret(c.data_dir())) << planted.kind;
    });
  }
  EXPECT_EQ(local::read_file_if_exists(secret_file), kSecret + "\n");
}

TEST_F(PgLinksTest, RestoreWritesRegularFilesAndReadsNoLinkOfTheBackup) {
  std::string backup = c.dir() + "/suspend_backup/";
  fs::remove_all(backup);
  node.pg->take_postgresql_configuration_backup(backup, false, false);
  const std::string saved_ident = *local::read_file_if_exists(backup + "pg_ident.conf");

  // A link in the data directory is replaced by the saved file; what it pointed to stays as it was.
  with_planted(kPlanted[0], "pg_ident.conf", [&] {
    node.pg->restore_postgresql_configuration(backup, nullptr, false);
    const std::string path = c.data_dir() + "/pg_ident.conf";
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, local::account_ids("postgres").uid);
    EXPECT_EQ(local::read_file_if_exists(path), saved_ident);
    EXPECT_EQ(local::read_file_if_exists(secret_file), kSecret + "\n");
  });

  // A backup whose file became a link is refused, and nothing of it is written.
  fs::remove(backup + "pg_ident.conf");
  fs::create_symlink(secret_file, backup + "pg_ident.conf");
  refuses([&] { node.pg->restore_postgresql_configuration(backup, nullptr, false); }, "pg_ident.conf",
          "a linked backup file");
  EXPECT_FALSE(holds_secret(c.data_dir()));
}

}  // namespace
}  // namespace ha::testing
