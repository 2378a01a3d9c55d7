// PostgreSQL's own tools on real servers: a replica set up from a primary and
// streaming, its promotion, a rewind of the old primary, the rollback's restore
// of a standalone data directory, the free-space refusal, configuration backups.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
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

// The one folder a join kept a node's discarded data directory in.
std::string kept_data_dir(const PgCluster& c) {
  std::vector<std::string> kept;
  if (fs::exists(c.settings().discarded_data_dir))
    for (const auto& e : fs::directory_iterator(c.settings().discarded_data_dir)) kept.push_back(e.path());
  return kept.size() == 1 ? kept[0] : "";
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
  EXPECT_GT(to_whole_number(space), 0);
  replica.pg->validate_free_space(p.pg_config(), false, space);
  ReplicaSetup setup =
      replica.pg->configure_secondary_postgres(p.pg_config(), "active", false, false, true, false, rewind);
  const std::string slot = local::slot_name_for_node_id("node-2");
  EXPECT_EQ(setup.backup_dir, r.settings().join_backup_dir);
  EXPECT_EQ(setup.slot_name, slot);
  EXPECT_TRUE(is_dir(r.settings().join_backup_dir + "/data"));  // the standalone data directory, for a rollback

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
  EXPECT_TRUE(rewind2);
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

  // b follows a; its old data outlives the join backup.
  EXPECT_TRUE(eventually(b, p.password(), "SELECT string_agg(v, ',' ORDER BY v) FROM t", "common,only on a"));
  EXPECT_TRUE(truthy(connect(b, p.password()).scalar("SELECT pg_is_in_recovery()")));
  fs::remove_all(b.settings().join_backup_dir);
  EXPECT_TRUE(fs::exists(kept + "/PG_VERSION"));
  EXPECT_EQ(fs::status(b.settings().discarded_data_dir).permissions() & fs::perms::all, fs::perms::owner_all);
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
