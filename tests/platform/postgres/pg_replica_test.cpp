// PostgreSQL's own tools on real servers: a replica set up from a primary and
// streaming, its promotion, a rewind of the old primary, the rollback's restore
// of a standalone data directory, the free-space refusal, configuration backups.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/platform/postgres/pg_node.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"

namespace ha::testing {
namespace {

using namespace ha::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A connection to `c` with the accounts it holds now (a replica holds its primary's).
local::PgConnection connect(const PgCluster& c, const std::string& password) {
  return local::PgConnection(local::ConnParams{"127.0.0.1", std::to_string(c.port()), "postgres", password, "das", 5});
}

// Waits until the query gives `want` on `c`.
bool eventually(const PgCluster& c, const std::string& password, const std::string& sql, const Value& want) {
  for (int i = 0; i < 100; ++i) {
    try {
      if (connect(c, password).scalar(sql) == want) return true;
    } catch (const DBAPIError&) {
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool is_dir(const std::string& p) { return fs::is_directory(p); }

// Runs `body` in a child with a mount namespace of its own in which `busy` is
// a mount point: an entry even root cannot remove. The child's exit status.
int with_busy_entry(const std::string& busy, const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(busy.c_str(), busy.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(90);
    }
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// 0 when `op` raises a platform error naming `name`, 1 when it returns, 2 otherwise.
int raises_naming(const std::function<void()>& op, const std::string& name) {
  try {
    op();
    return 1;
  } catch (const PlatformError& e) {
    return std::string(e.what()).find(name) != std::string::npos ? 0 : 2;
  } catch (...) {
    return 2;
  }
}

// The space a join asks for, over all the places it writes to.
std::int64_t total(const Value& space) {
  std::int64_t sum = 0;
  for (const auto& [where, bytes] : space.items()) sum += to_whole_number(bytes);
  return sum;
}

int entries_named(const std::string& dir, const std::string& prefix) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

// The slots on `c`'s server.
Value slots_on(const PgCluster& c) {
  return connect(c, c.password()).query("SELECT slot_name FROM pg_replication_slots ORDER BY slot_name");
}

// The one folder a join kept a node's discarded data directory in: beside
// the data directory, or under the folder for discarded data.
std::string kept_data_dir(const PgCluster& c) {
  std::vector<std::string> kept;
  if (fs::exists(c.settings().discarded_data_dir))
    for (const auto& e : fs::directory_iterator(c.settings().discarded_data_dir)) kept.push_back(e.path());
  const fs::path data = c.settings().data_dir;
  for (const auto& e : fs::directory_iterator(data.parent_path()))
    if (e.path().filename().string().rfind(data.filename().string() + ".discarded-", 0) == 0) kept.push_back(e.path());
  return kept.size() == 1 ? kept[0] : "";
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(PgReplica, StreamsIsPromotedAndTheOldPrimaryIsRewound) {
  PgCluster p("rep-primary"), r("rep-replica");
  PgNode primary{p, "node-1"}, replica{r, "node-2"};
  connect(p, p.password()).exec("CREATE TABLE t (v text)");
  connect(p, p.password()).exec("INSERT INTO t VALUES ('before the join')");

  // The join: the replica's server stops, rewind is asked, space is checked, the replica is set up.
  replica.pg->stop_postgresql();
  auto [rewind, space] = replica.pg->can_use_pg_rewind(p.pg_config());
  EXPECT_FALSE(rewind);  // a database of its own, not a copy of the primary's
  EXPECT_GT(total(space), 0);
  replica.pg->validate_free_space(p.pg_config(), false, space);
  ReplicaSetup setup =
      replica.pg->configure_secondary_postgres(p.pg_config(), "active", false, false, true, false, rewind);
  const std::string slot = local::slot_name_for_node_id("node-2");
  EXPECT_EQ(setup.backup_dir, r.settings().join_backup_dir);
  EXPECT_EQ(setup.slot_name, slot);
  EXPECT_TRUE(is_dir(r.settings().join_backup_dir + "/data"));  // the standalone data directory, for a rollback
  // Renamed beside itself, on its own file system, not copied: the backup links to it.
  ASSERT_TRUE(fs::is_symlink(r.settings().join_backup_dir + "/data"));
  EXPECT_EQ(fs::read_symlink(r.settings().join_backup_dir + "/data").parent_path(), fs::path(r.dir()));
  EXPECT_EQ(entries_named(r.dir(), "data.join_backup-"), 1);

  // It streams through its slot, on its own port (its own postgresql.conf survived the copy).
  EXPECT_TRUE(eventually(p, p.password(),
                         "SELECT active::text FROM pg_replication_slots WHERE slot_name = '" + slot + "'", "true"));
  connect(p, p.password()).exec("INSERT INTO t VALUES ('written on the primary')");
  EXPECT_TRUE(eventually(r, p.password(), "SELECT count(*)::text FROM t", "2"));
  EXPECT_TRUE(truthy(connect(r, p.password()).scalar("SELECT pg_is_in_recovery()")));
  EXPECT_EQ(replica.slots->get_primary_slot_name_from_conf_file(), slot);

  // The streaming password is in an owner-only file of the PostgreSQL account, not in the settings.
  struct stat st {};
  ASSERT_EQ(stat(r.settings().primary_passfile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, local::account_ids("postgres").uid);
  EXPECT_EQ(local::read_file_if_exists(r.data_dir() + "/postgresql.auto.conf")->find(p.password()), std::string::npos);

  // The node now follows the primary: lag, details, the slot clean-up on the primary.
  replica.config[POSTGRES_SECTION] = p.pg_config();
  Value lag = replica.pg->get_lag_for_current_node();
  ASSERT_TRUE(lag.is_number_integer()) << lag.dump();
  EXPECT_GE(lag.get<std::int64_t>(), 0);
  EXPECT_NE(replica.pg->get_postgres_details_msg().find("standby of 127.0.0.1:" + std::to_string(p.port())),
            std::string::npos);
  primary.slots->create_temp_slot("unused");
  primary.slots->cleanup_inactive_slots();
  Value slots = connect(p, p.password()).query("SELECT slot_name FROM pg_replication_slots");
  EXPECT_EQ(slots, (Value{{{"slot_name", slot}}}));  // the streaming one stays, the unused one is gone
  // A write to the standby's node table is a database error, not a silent skip.
  EXPECT_THROW(primary.table->update_comment_in_remote_db("x",
                                                          [&] {
                                                            Value c = r.pg_config();
                                                            c[PG_PWD] = p.password();
                                                            return c;
                                                          }()),
               DBAPIError);

  // Failover: slots for the other nodes are made while still a standby, then the replica is
  // promoted and writable; the old primary, still up, diverges before it stops.
  replica.slots->create_temp_slot("temp_firedrill_slot");
  replica.slots->create_other_nodes_slot(Value{{{"nodeId", "node-1"}, {"nodeName", "node1"}}});
  Value r_with_copied_accounts = r.pg_config();
  r_with_copied_accounts[PG_PWD] = p.password();
  replica.pg->promote_as_master(r_with_copied_accounts);
  EXPECT_EQ(connect(r, p.password())
                .query("SELECT slot_name FROM pg_replication_slots WHERE restart_lsn IS NOT NULL"
                       " ORDER BY slot_name"),
            (Value{{{"slot_name", local::slot_name_for_node_id("node-1")}}, {{"slot_name", "temp_firedrill_slot"}}}));
  connect(r, p.password()).exec("INSERT INTO t VALUES ('written on the new primary')");
  connect(p, p.password()).exec("INSERT INTO t VALUES ('lost with the old primary')");
  p.stop();
  replica.pg->promote_as_master(r_with_copied_accounts);  // a primary now: nothing to do
  EXPECT_TRUE(replica.console.logged("info", "is not a standby"));

  // The old primary is rewound from the new one and follows it.
  primary.config[POSTGRES_SECTION] = r_with_copied_accounts;
  auto [rewind2, space2] = primary.pg->can_use_pg_rewind(r_with_copied_accounts);
  EXPECT_TRUE(rewind2) << [&] {
    std::string said;
    for (const auto& line : primary.console.log_lines())
      if (line.find("rewind") != std::string::npos) said += line + "\n";
    return said;
  }();
  primary.pg->validate_free_space(r_with_copied_accounts, false, space2);
  ReplicaSetup back =
      primary.pg->configure_secondary_postgres(r_with_copied_accounts, "active", false, false, true, false, rewind2);
  EXPECT_TRUE(primary.console.logged("info", "Rewound the data directory"));
  // Its write after the fork ('lost with the old primary') was told, with where its old data is kept.
  ASSERT_EQ(primary.console.warnings.size(), 1u);
  EXPECT_NE(primary.console.warnings[0].find("of WAL after "), std::string::npos) << primary.console.warnings[0];
  EXPECT_NE(primary.console.warnings[0].find(" on timeline 1. This node's old data directory is kept in " +
                                             kept_data_dir(p) + "."),
            std::string::npos)
      << primary.console.warnings[0];
  // The slot the takeover made for this node is the one it streams through.
  EXPECT_FALSE(
      primary.console.logged("info", "Created the replication slot " + local::slot_name_for_node_id("node-1")));
  EXPECT_EQ(back.slot_name, local::slot_name_for_node_id("node-1"));
  EXPECT_TRUE(is_dir(p.settings().join_backup_dir + "/data"));
  connect(r, p.password()).exec("INSERT INTO t VALUES ('after the rewind')");
  EXPECT_TRUE(eventually(p, p.password(), "SELECT string_agg(v, ',' ORDER BY v) FROM t",
                         "after the rewind,before the join,written on the new primary,written on the primary"));
  EXPECT_TRUE(truthy(connect(p, p.password()).scalar("SELECT pg_is_in_recovery()")));
}

TEST(PgReplica, ADrilledNodeIsRewoundBackToItsPrimary) {
  PgCluster p("drill-primary"), d("drill-node");
  PgNode node{d, "node-2"};
  connect(p, p.password()).exec("CREATE TABLE t (v text)");
  connect(p, p.password()).exec("INSERT INTO t VALUES ('cluster data')");
  node.pg->stop_postgresql();
  node.pg->configure_secondary_postgres(p.pg_config(), "active", false, false, true, false, false);
  ASSERT_TRUE(eventually(d, p.password(), "SELECT v FROM t", "cluster data"));
  node.config[POSTGRES_SECTION] = p.pg_config();

  // The drill: its temporary slot while still a standby, then a promotion on a timeline of its own.
  node.slots->create_temp_slot("temp_firedrill_slot");
  Value own = d.pg_config();
  own[PG_PWD] = p.password();
  node.pg->promote_as_master(own);
  connect(d, p.password()).exec("INSERT INTO t VALUES ('only in the drill')");
  connect(p, p.password()).exec("INSERT INTO t VALUES ('written during the drill')");

  // The restore: the drilled node, a timeline ahead of its primary, is rewound and follows it again.
  node.pg->stop_postgresql();
  auto [rewind, space] = node.pg->can_use_pg_rewind(p.pg_config());
  EXPECT_TRUE(rewind);
  node.pg->validate_free_space(p.pg_config(), false, space);
  node.pg->configure_secondary_postgres(p.pg_config(), "active", false, false, true, true, rewind);
  EXPECT_TRUE(node.console.logged("info", "Rewound the data directory"));
  EXPECT_FALSE(fs::exists(d.settings().join_backup_dir + "/data"));  // no local backup was asked for
  EXPECT_TRUE(eventually(d, p.password(), "SELECT string_agg(v, ',' ORDER BY v) FROM t",
                         "cluster data,written during the drill"));
  EXPECT_TRUE(truthy(connect(d, p.password()).scalar("SELECT pg_is_in_recovery()")));
}

// Under write load, WAL that the standby still replays before its promotion
// can remove rows that a session of the standby could see. A session that
// waits for the promotion itself would make replay wait for it and then be
// cancelled ("conflict with recovery"): the promotion must not wait in one.
TEST(PgReplica, APromotionIsNotHeldUpByWalThatRemovesRowsItsSessionsCouldSee) {
  PgCluster p("conflict-primary"), r("conflict-replica");
  PgNode node{r, "node-2"};
  connect(p, p.password()).exec("CREATE TABLE c (v int)");
  connect(p, p.password()).exec("INSERT INTO c SELECT generate_series(1, 1000)");
  node.pg->stop_postgresql();
  node.pg->configure_secondary_postgres(p.pg_config(), "active", true, false, true, false, false);
  ASSERT_TRUE(eventually(r, p.password(), "SELECT count(*)::text FROM c", "1000"));
  // Replay cancels a conflicting session after 1 s; and it stops here, so that
  // the rows' removal is still to be replayed when the promotion comes.
  connect(r, p.password()).exec("ALTER SYSTEM SET max_standby_streaming_delay = '1s'");
  connect(r, p.password()).exec("SELECT pg_reload_conf()");
  connect(r, p.password()).exec("SELECT pg_wal_replay_pause()");
  ASSERT_TRUE(eventually(r, p.password(), "SELECT pg_get_wal_replay_pause_state()", "paused"));
  connect(p, p.password()).exec("DELETE FROM c");
  connect(p, p.password()).exec("VACUUM c");
  const Value end = connect(p, p.password()).scalar("SELECT pg_current_wal_lsn()::text");
  ASSERT_TRUE(eventually(r, p.password(), "SELECT (pg_last_wal_receive_lsn() >= '" + end.get<std::string>() + "')::text",
                         "true"));

  Value own = r.pg_config();
  own[PG_PWD] = p.password();
  node.pg->promote_as_master(own);
  EXPECT_EQ(connect(r, p.password()).scalar("SELECT pg_is_in_recovery()"), Value(false));
  EXPECT_EQ(connect(r, p.password()).scalar("SELECT count(*)::text FROM c"), "0");  // every row's removal replayed
  connect(r, p.password()).exec("INSERT INTO c VALUES (1)");
}

TEST(PgReplica, TwoPromotionsToOneTimelineNumberTakeABaseBackupAndTellWhatIsDiscarded) {
  // Two standbys of one primary both promote once it is gone: both reach
  // timeline 2, each with a history of its own.
  PgCluster p("tw-primary"), a("tw-a"), b("tw-b");
  PgNode na{a, "node-a"}, nb{b, "node-b"};
  connect(p, p.password()).exec("CREATE TABLE t (v text)");
  connect(p, p.password()).exec("INSERT INTO t VALUES ('common')");
  for (PgNode* n : {&na, &nb}) {
    n->pg->stop_postgresql();
    n->pg->configure_secondary_postgres(p.pg_config(), "active", true, false, true, false, false);
  }
  ASSERT_TRUE(eventually(a, p.password(), "SELECT string_agg(v, ',') FROM t", "common"));
  ASSERT_TRUE(eventually(b, p.password(), "SELECT string_agg(v, ',') FROM t", "common"));
  p.stop();
  Value a_config = a.pg_config(), b_config = b.pg_config();
  a_config[PG_PWD] = b_config[PG_PWD] = p.password();
  na.pg->promote_as_master(a_config);
  nb.pg->promote_as_master(b_config);
  connect(b, p.password()).exec("INSERT INTO t VALUES ('only on b')");
  // a writes more than b: b is not ahead of it, which alone would rule out a rewind.
  connect(a, p.password()).exec("CREATE TABLE filler AS SELECT generate_series(1, 20000) AS n");
  connect(a, p.password()).exec("INSERT INTO t VALUES ('only on a')");

  // b joins a: no rewind on the strength of the timeline number, a fresh copy instead.
  nb.pg->stop_postgresql();
  auto [rewind, space] = nb.pg->can_use_pg_rewind(a_config);
  EXPECT_FALSE(rewind);
  EXPECT_TRUE(nb.console.logged("info", "diverged from the primary's on timeline 2")) << nb.console.log_lines().back();
  EXPECT_TRUE(nb.console.warnings.empty());
  nb.pg->configure_secondary_postgres(a_config, "active", false, false, true, false, rewind);
  EXPECT_TRUE(nb.console.logged("info", "Copied the primary's data directory"));

  // Before it, the join said what it discards and where b's old data directory is kept.
  ASSERT_EQ(nb.console.warnings.size(), 1u);
  const std::string& told = nb.console.warnings[0];
  EXPECT_NE(told.find("This join discards writes of this node that are not on the primary 127.0.0.1:" +
                      std::to_string(a.port())),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("of WAL, written on timeline 2 since"), std::string::npos) << told;
  const std::string kept = kept_data_dir(b);
  ASSERT_FALSE(kept.empty());
  EXPECT_NE(told.find("This node's old data directory is kept in " + kept + "."), std::string::npos) << told;
  EXPECT_TRUE(nb.console.logged("warning", "This join discards writes"));

  // b follows a; its old data outlives the join backup. It was kept beside
  // the data directory as links to the join backup's files, not as a copy.
  EXPECT_TRUE(eventually(b, p.password(), "SELECT string_agg(v, ',' ORDER BY v) FROM t", "common,only on a"));
  EXPECT_TRUE(truthy(connect(b, p.password()).scalar("SELECT pg_is_in_recovery()")));
  EXPECT_EQ(fs::path(kept).parent_path(), fs::path(b.settings().data_dir).parent_path());
  EXPECT_NE(inode_of(kept + "/PG_VERSION"), 0u);
  EXPECT_EQ(inode_of(kept + "/PG_VERSION"), inode_of(b.settings().join_backup_dir + "/data/PG_VERSION"));
  fs::remove_all(fs::canonical(b.settings().join_backup_dir + "/data"));
  fs::remove_all(b.settings().join_backup_dir);
  EXPECT_TRUE(fs::exists(kept + "/PG_VERSION"));
}

TEST(PgReplica, ANodeWhoseSlotWasInvalidatedIsCopiedAfreshThroughANewSlot) {
  PgCluster p("lost-primary"), r("lost-replica");
  PgNode node{r, "node-2"};
  node.ctx.settings.slot_wal_limit_mb = 1;
  const std::string slot = local::slot_name_for_node_id("node-2");
  connect(p, p.password()).exec("CREATE TABLE t (v text)");
  node.pg->stop_postgresql();
  node.pg->configure_secondary_postgres(p.pg_config(), "active", true, false, true, false, false);
  // The join limits what the primary keeps for slots.
  EXPECT_EQ(connect(p, p.password()).scalar("SHOW max_slot_wal_keep_size"), "1MB");

  // The node stops; the primary writes on past the limit, and its checkpoint invalidates the slot.
  node.pg->stop_postgresql();
  bool lost = false;
  for (int i = 0; i < 20 && !lost; ++i) {
    local::PgConnection c = connect(p, p.password());
    c.exec("INSERT INTO t SELECT 'filler' FROM generate_series(1, 2000)");
    c.exec("SELECT pg_switch_wal()");
    c.exec("CHECKPOINT");
    lost = c.scalar("SELECT wal_status FROM pg_replication_slots WHERE slot_name = $1", {slot}) == "lost";
  }
  ASSERT_TRUE(lost);

  auto [rewind, space] = node.pg->can_use_pg_rewind(p.pg_config());
  EXPECT_FALSE(rewind);
  EXPECT_TRUE(node.console.logged("info", "replication slot " + slot + " on the primary was invalidated"));
  node.pg->configure_secondary_postgres(p.pg_config(), "active", false, false, true, false, rewind);
  EXPECT_TRUE(node.console.logged("info", "Created the replication slot " + slot));
  EXPECT_TRUE(eventually(
      p, p.password(), "SELECT wal_status || ',' || active FROM pg_replication_slots WHERE slot_name = '" + slot + "'",
      "reserved,true"));
  connect(p, p.password()).exec("INSERT INTO t VALUES ('after the new copy')");
  EXPECT_TRUE(eventually(r, p.password(), "SELECT count(*)::text FROM t WHERE v = 'after the new copy'", "1"));
  EXPECT_TRUE(node.console.warnings.empty()) << node.console.warnings[0];  // a standby: no writes of its own
}

TEST(PgReplica, RollbackRestoresTheStandaloneDataDirectory) {
  PgCluster p("rb-primary"), s("rb-standalone");
  PgNode node{s, "node-3"};
  connect(s, s.password()).exec("CREATE TABLE standalone_marker (v int)");

  // A fresh base backup without a slot (the server is still running: the set-up stops it).
  ReplicaSetup setup =
      node.pg->configure_secondary_postgres(p.pg_config(), "passive", true, false, false, false, false);
  EXPECT_TRUE(setup.slot_name.is_null());
  EXPECT_TRUE(connect(p, p.password()).query("SELECT 1 FROM pg_replication_slots").empty());
  EXPECT_TRUE(connect(s, p.password()).query("SELECT 1 FROM pg_tables WHERE tablename = 'standalone_marker'").empty());

  // The rollback's steps.
  node.pg->stop_postgresql();
  ASSERT_TRUE(is_dir(setup.backup_dir.get<std::string>() + "/data"));
  node.pg->cleanup_data_dir();
  EXPECT_FALSE(fs::exists(s.data_dir()));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(s.dir())) aside += e.path().filename().string().find("data.aside-") == 0;
  EXPECT_EQ(aside, 1);  // moved, not destroyed
  node.pg->restore_postgresql_configuration(setup.backup_dir, nullptr, true);
  node.pg->start_postgresql();
  node.pg->promote_as_master(s.pg_config());  // a standalone primary: nothing to do

  local::PgConnection own = connect(s, s.password());
  EXPECT_FALSE(own.query("SELECT 1 FROM pg_tables WHERE tablename = 'standalone_marker'").empty());
  EXPECT_FALSE(truthy(own.scalar("SELECT pg_is_in_recovery()")));
  aside = 0;
  for (const auto& e : fs::directory_iterator(s.dir())) aside += e.path().filename().string().find("data.aside-") == 0;
  EXPECT_EQ(aside, 0);  // gone once the saved one was back in place

  // A backup that is not there, or holds no data directory any more, is refused before anything moves.
  EXPECT_THROW(node.pg->restore_postgresql_configuration(s.dir() + "/no-such-backup", nullptr, false), PlatformError);
  EXPECT_THROW(node.pg->restore_postgresql_configuration(setup.backup_dir, nullptr, true), PlatformError);
  EXPECT_TRUE(fs::exists(s.data_dir()));
  // A running server's data directory is never moved away.
  EXPECT_THROW(node.pg->cleanup_data_dir(), PlatformError);
  EXPECT_TRUE(fs::exists(s.data_dir()));
}

TEST(PgReplica, AFailedBaseBackupPutsTheNodesOwnDatabaseBack) {
  // A primary that answers queries but takes no replication connection: the
  // set-up gets as far as the copy of the data directory, which fails.
  PgCluster p("fb-primary"), s("fb-standalone");
  connect(p, p.password()).exec("ALTER SYSTEM SET max_wal_senders = 0");
  p.stop();
  p.start();
  PgNode node{s, "node-4"};
  connect(s, s.password()).exec("CREATE TABLE standalone_marker (v int)");

  EXPECT_THROW(node.pg->configure_secondary_postgres(p.pg_config(), "passive", true, false, false, false, false),
               PlatformError);

  // The node's own database runs again, as the primary it was, with its data.
  local::PgConnection own = connect(s, s.password());
  EXPECT_FALSE(own.query("SELECT 1 FROM pg_tables WHERE tablename = 'standalone_marker'").empty());
  EXPECT_FALSE(truthy(own.scalar("SELECT pg_is_in_recovery()")));
  EXPECT_FALSE(fs::exists(s.data_dir() + "/standby.signal"));
  EXPECT_FALSE(is_dir(s.settings().join_backup_dir + "/data"));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(s.dir())) aside += e.path().filename().string().find("data.aside-") == 0;
  EXPECT_EQ(aside, 0);

  // With a slot: the failed set-up removes the slot it made on the primary.
  EXPECT_THROW(node.pg->configure_secondary_postgres(p.pg_config(), "passive", true, false, true, false, false),
               PlatformError);
  EXPECT_TRUE(node.console.logged("info", "Removed the join's replication slot"));
  EXPECT_TRUE(slots_on(p).empty()) << slots_on(p).dump();
  EXPECT_FALSE(connect(s, s.password()).query("SELECT 1 FROM pg_tables WHERE tablename = 'standalone_marker'").empty());
  // A primary that does not answer at all: the node's database comes back all the same.
  p.stop();
  EXPECT_THROW(node.pg->configure_secondary_postgres(p.pg_config(), "passive", true, false, true, false, false),
               DBAPIError);
  EXPECT_FALSE(truthy(connect(s, s.password()).scalar("SELECT pg_is_in_recovery()")));
}

// The joining vqadm stopped after its replica ran (the node follows the
// primary, its flag is there): the next join puts the node's own database and
// node configuration back from the join backup and starts it, removes the
// slot the stopped join made, and uses the backup up.
TEST(PgReplica, AnUnfinishedJoinIsPutBackByTheNext) {
  PgCluster p("uj-primary"), s("uj-standalone");
  PgNode node{s, "node-5"};
  const local::PgSettings& settings = node.ctx.settings;
  connect(s, s.password()).exec("CREATE TABLE standalone_marker (v int)");
  const std::string own_config = "# the node's own\npostgres:\n  pg_host: node5\n";
  local::write_file_atomic(settings.node_config_file, own_config, 0600);
  EXPECT_FALSE(node.pg->recover_unfinished_join());  // no join has stopped half-way

  local::write_file_atomic(settings.join_flag_file, "join started\n", 0600);
  node.pg->stop_postgresql();
  node.pg->configure_secondary_postgres(p.pg_config(), "passive", false, false, true, false, false);
  ASSERT_TRUE(eventually(s, p.password(), "SELECT pg_is_in_recovery()::text", "true"));
  local::write_file_atomic(settings.node_config_file, "# rewritten for the primary\n", 0600);
  ASSERT_EQ(slots_on(p).size(), 1u);

  EXPECT_TRUE(node.pg->recover_unfinished_join());
  local::PgConnection own = connect(s, s.password());
  EXPECT_FALSE(own.query("SELECT 1 FROM pg_tables WHERE tablename = 'standalone_marker'").empty());
  EXPECT_FALSE(truthy(own.scalar("SELECT pg_is_in_recovery()")));
  EXPECT_EQ(local::read_file_if_exists(settings.node_config_file), own_config);
  EXPECT_TRUE(slots_on(p).empty()) << slots_on(p).dump();
  EXPECT_FALSE(fs::exists(settings.join_backup_dir));
  EXPECT_EQ(entries_named(s.dir(), "data.join_backup-"), 0);
  // Used up: the flag stays until a join finishes, but there is nothing more to put back.
  EXPECT_FALSE(node.pg->recover_unfinished_join());
  EXPECT_TRUE(fs::exists(settings.join_flag_file));
}

TEST(PgReplica, AReplicaThatNeverStreamsFailsTheSetUp) {
  // The primary goes away right after the copy, before the standby starts: the
  // standby never streams, and the set-up fails instead of reporting a member.
  PgCluster p("ns-primary"), s("ns-standalone");
  PgNode node{s, "node-5"};
  node.ctx.settings.server_timeout = 8;
  connect(s, s.password()).exec("CREATE TABLE standalone_marker (v int)");
  // As a node's server logs: not every connection and statement (the wait's own would fill the last lines).
  connect(s, s.password()).exec("ALTER SYSTEM SET log_connections = off");
  connect(s, s.password()).exec("ALTER SYSTEM SET log_statement = 'none'");
  std::ifstream pid_file(p.data_dir() + "/postmaster.pid");
  pid_t primary_pid = 0;
  pid_file >> primary_pid;
  ASSERT_GT(primary_pid, 0);
  std::atomic<bool> done = false, killed = false;
  std::thread stopper([&] {
    const std::string signal_file = s.data_dir() + "/standby.signal";
    while (!done) {
      if (access(signal_file.c_str(), F_OK) == 0) {
        killed = kill(primary_pid, SIGQUIT) == 0;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::string error;
  try {
    node.pg->configure_secondary_postgres(p.pg_config(), "passive", true, false, false, false, false);
  } catch (const PlatformError& e) {
    error = e.what();
  }
  done = true;
  stopper.join();
  ASSERT_TRUE(killed);
  EXPECT_NE(error.find("does not stream from its primary"), std::string::npos) << error;
  // The server's own words on why, from its log.
  EXPECT_NE(error.find("the last lines of " + s.log_file()), std::string::npos) << error;
  EXPECT_NE(error.find("could not connect to the primary server"), std::string::npos) << error;
  EXPECT_EQ(error.find(p.password()), std::string::npos);

  // Its failure path ran: the node's own database is back and a primary again.
  local::PgConnection own = connect(s, s.password());
  EXPECT_FALSE(own.query("SELECT 1 FROM pg_tables WHERE tablename = 'standalone_marker'").empty());
  EXPECT_FALSE(truthy(own.scalar("SELECT pg_is_in_recovery()")));
  for (int i = 0; i < 100 && fs::exists(p.data_dir() + "/postmaster.pid"); ++i) std::this_thread::sleep_for(50ms);
}

TEST(PgReplica, ConfigurationBackupAndRestoreRaiseWhenAnOldEntryStays) {
  PgCluster& a = shared_cluster("a");
  PgNode node{a, "node-1"};
  // An old data copy in the backup that cannot be removed: the new copy would nest inside it.
  const std::string dir = a.dir() + "/busy_backup";
  fs::remove_all(dir);
  fs::create_directories(dir + "/data/busy");
  EXPECT_EQ(with_busy_entry(dir + "/data/busy",
                            [&] {
                              int rc = raises_naming(
                                  [&] { node.pg->take_postgresql_configuration_backup(dir, true, false); }, dir);
                              return rc == 0 && fs::exists(dir + "/data/data") ? 3 : rc;
                            }),
            0);
  EXPECT_FALSE(fs::exists(dir + "/data/data"));

  // A standby.signal that the saved state does not have and that cannot be
  // removed: the node would start as a standby.
  PgCluster r("busy-restore", false);
  PgNode restored{r, "node-6"};
  const std::string saved = r.dir() + "/saved";
  restored.pg->take_postgresql_configuration_backup(saved, false, false);
  const std::string signal_file = r.data_dir() + "/standby.signal";
  local::write_file_atomic(signal_file, "", 0600, local::account_ids("postgres"));
  EXPECT_EQ(with_busy_entry(signal_file,
                            [&] {
                              return raises_naming(
                                  [&] { restored.pg->restore_postgresql_configuration(saved, nullptr, false); },
                                  "standby.signal");
                            }),
            0);
  // Outside the child nothing holds it: the same restore removes it.
  restored.pg->restore_postgresql_configuration(saved, nullptr, false);
  EXPECT_FALSE(fs::exists(signal_file));
}

TEST(PgReplica, NotEnoughFreeSpaceRefusesTheJoin) {
  PgCluster& a = shared_cluster("a");
  PgNode node{a, "node-2"};
  try {
    node.pg->validate_free_space(a.pg_config(), false, Value(std::int64_t{1} << 60));
    FAIL() << "an impossible amount of space was accepted";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  ASSERT_EQ(node.console.errors.size(), 1u);
  EXPECT_NE(node.console.errors[0].find("Not enough free disk space"), std::string::npos) << node.console.errors[0];
  // Without a figure the primary's size is the measure, and a test server fits.
  EXPECT_NO_THROW(node.pg->validate_free_space(a.pg_config(), true, nullptr));
}

// What goes to one file system adds up, under whichever of its directories it
// is counted; and a refused join starts the database it stopped again.
TEST(PgReplica, FreeSpaceIsCountedPerFileSystemAndARefusalRestartsTheDatabase) {
  PgCluster s("fs-node");
  PgNode node{s, "node-6"};
  struct statvfs vfs {};
  ASSERT_EQ(statvfs(s.dir().c_str(), &vfs), 0);
  const std::int64_t available = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  const std::int64_t most = available / 10 * 6;  // fits alone, not twice
  EXPECT_NO_THROW(node.pg->validate_free_space(s.pg_config(), false, Value{{s.dir(), most}}));

  node.pg->stop_postgresql();
  ASSERT_FALSE(s.running());
  try {
    node.pg->validate_free_space(s.pg_config(), false, Value{{s.dir(), most}, {s.data_dir(), most}});
    FAIL() << "twice the space on one file system was accepted";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  EXPECT_NE(node.console.errors.back().find("Not enough free disk space"), std::string::npos);
  EXPECT_TRUE(s.running());
}

TEST(PgReplica, ConfigurationBackupCopiesTheSettingsAndCertificates) {
  PgCluster& a = shared_cluster("a");
  PgNode node{a, "node-1"};
  fs::create_directories(node.ctx.settings.mq_cert_dir);
  local::write_file_atomic(node.ctx.settings.mq_cert_dir + "/server.pem", "cert", 0600);
  std::string dir = a.dir() + "/firedrill_backup/";
  node.pg->take_postgresql_configuration_backup(dir, false, true);
  for (const char* f :
       {"postgresql.conf", "postgresql.auto.conf", "pg_hba.conf", "pg_ident.conf", "mq_certs/server.pem"}) {
    EXPECT_TRUE(fs::exists(dir + f)) << f;
  }
  EXPECT_FALSE(fs::exists(dir + "data"));
  EXPECT_EQ(local::read_file_if_exists(dir + "postgresql.conf"),
            local::read_file_if_exists(a.data_dir() + "/postgresql.conf"));
}

}  // namespace
}  // namespace ha::testing
