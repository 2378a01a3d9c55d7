// The operations done with PostgreSQL's own tools, as the PostgreSQL account:
// stop and start, the replica set-up (pg_rewind or pg_basebackup with the
// node's slot), the free-space check, configuration backups and their restore.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/files.h"
#include "utilities/ha/platform/local/host/join_backup.h"
#include "utilities/ha/platform/local/host/test_points.h"
#include "utilities/ha/platform/local/postgres/pg_conf.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"
#include "utilities/ha/platform/local/postgres/pg_history.h"
#include "utilities/ha/platform/local/postgres/pg_postgres.h"
#include "utilities/ha/platform/local/postgres/pg_slots.h"

namespace ha::platform::local {

namespace fs = std::filesystem;

namespace {

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory itself, or the nearest one above it that exists.
std::string existing_dir(const std::string& path) {
  std::string p = path;
  while (!is_dir(p) && p != "/" && p != ".") p = parent_dir(p);
  return p;
}

std::uintmax_t tree_size(const std::string& path) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) {
      auto size = it->file_size(size_ec);
      if (!size_ec) total += size;
    }
  }
  return total;
}

// "name: value" lines of pg_controldata.
std::map<std::string, std::string> control_data(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    out[line.substr(0, colon)] = value;
  }
  return out;
}

// A libpq connection string from keywords, each value quoted.
std::string conninfo(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out;
  for (const auto& [key, value] : parts) out += (out.empty() ? "" : " ") + key + "=" + quote_conninfo_value(value);
  return out;
}

// A field of a password file line: ':' and '\' escaped.
std::string passfile_field(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The last `count` lines of the server's log, for an error that needs them.
std::string last_log_lines(const std::string& log, std::size_t count) {
  std::optional<RegularFile> file;
  try {
    file = read_regular_file(parent_dir(log), log.substr(log.find_last_of('/') + 1), 16384);
  } catch (const PlatformError& e) {
    return std::string("its log cannot be shown: ") + e.what();
  }
  if (!file) return "there is no server log at " + log;
  std::vector<std::string> lines;
  std::istringstream in(file->text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string out = "the last lines of " + log + ":";
  for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += "\n" + lines[i];
  return out;
}

}  // namespace

CommandResult LocalPostgres::run_tool(const std::vector<std::string>& argv, bool as_postgres,
                                      const std::optional<std::string>& output_file) {
  Command command;
  command.argv = argv;
  if (as_postgres) command.user = ctx_.settings.os_user;
  command.output_file = output_file;
  // Copying a database takes as long as the database is large; so does a copy of its data directory.
  const std::string program = fs::path(argv.front()).filename().string();
  if (program == "pg_basebackup" || program == "pg_rewind" || program == "cp")
    command.time_limit = long_command_time_limit();
  ctx_.log().debug("Running " + quote_command_line(argv));
  CommandResult r = run_command(command).result;
  std::string output = r.out + r.err;
  if (!output.empty()) ctx_.log().debug(output);
  return r;
}

bool LocalPostgres::server_running() {
  return run_tool({ctx_.settings.tool("pg_ctl"), "-D", ctx_.settings.data_dir, "status"}).code == 0;
}

void LocalPostgres::stop_postgresql() {
  if (services_ != nullptr) {
    services_->stop_service(ctx_.consts->POSTGRES_SERVICE);
    return;
  }
  if (!server_running()) {
    ctx_.log().info("PostgreSQL is not running");
    return;
  }
  CommandResult r = run_tool({ctx_.settings.tool("pg_ctl"), "-D", ctx_.settings.data_dir, "-m", "fast", "-w", "-t",
                              std::to_string(ctx_.settings.server_timeout), "stop"});
  if (r.code != 0) throw PlatformError("PostgreSQL did not stop: " + r.out + r.err);
  ctx_.log().info("Stopped PostgreSQL");
}

void LocalPostgres::start_postgresql() {
  if (services_ != nullptr) {
    services_->start_service(ctx_.consts->POSTGRES_SERVICE);
    return;
  }
  if (server_running()) {
    ctx_.log().info("PostgreSQL is already running");
    return;
  }
  // The server outlives pg_ctl: its output goes to the log file, never to our pipes.
  CommandResult r =
      run_tool({ctx_.settings.tool("pg_ctl"), "-D", ctx_.settings.data_dir, "-l", ctx_.settings.server_log, "-w", "-t",
                std::to_string(ctx_.settings.server_timeout), "start"},
               true, ctx_.settings.server_log);
  if (r.code != 0) throw PlatformError("PostgreSQL did not start; see " + ctx_.settings.server_log);
  ctx_.log().info("Started PostgreSQL");
}

std::pair<bool, Value> LocalPostgres::can_use_pg_rewind(const Value& pg_config) {
  // The join stopped the database just before: a primary that cannot be asked leaves it running again.
  std::optional<PgConnection> asked;
  try {
    asked.emplace(params_for_pg_config(pg_config, ctx_, ctx_.settings.connect_timeout));
  } catch (const DBAPIError&) {
    restart_what_the_join_stopped();
    throw;
  }
  PgConnection& primary = *asked;
  // The timeline the primary writes on now: its last checkpoint's is still
  // the old one for a while after its promotion, which is when a takeover
  // asks the other nodes to join it.
  Value facts = primary.query(
      "SELECT s.system_identifier::text AS system,"
      " ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::bigint AS timeline,"
      " (SELECT sum(pg_database_size(oid)) FROM pg_database)::bigint AS data_size,"
      " (SELECT coalesce(sum(size), 0) FROM pg_ls_waldir())::bigint AS wal_size"
      " FROM pg_control_system() s")[0];
  std::int64_t wal = facts["wal_size"].get<std::int64_t>();
  std::int64_t margin = 64ll << 20;
  Value base_backup_space = join_space(facts["data_size"].get<std::int64_t>() + wal + margin, false);

  CommandResult r = run_tool({ctx_.settings.tool("pg_controldata"), "-D", ctx_.settings.data_dir});
  if (r.code != 0) {
    ctx_.log().info("pg_rewind cannot be used: this node's data directory cannot be read");
    return {false, base_backup_space};
  }
  auto local = control_data(r.out);
  std::string reason;
  std::string state = local["Database cluster state"];
  long local_timeline = std::strtol(local["Latest checkpoint's TimeLineID"].c_str(), nullptr, 10);
  if (local["Database system identifier"] != facts["system"].get<std::string>()) {
    reason = "this node's database is not a copy of the primary's";
  } else if (local["wal_log_hints setting"] != "on" && local["Data page checksum version"] == "0") {
    reason = "neither wal_log_hints nor data checksums are on";
  } else if (state != "shut down" && state != "shut down in recovery") {
    reason = "this node's database was not shut down cleanly (" + state + ")";
  } else if (local_timeline == facts["timeline"].get<std::int64_t>() &&
             primary.scalar("SELECT pg_wal_lsn_diff($1::pg_lsn, pg_current_wal_lsn()) > 0",
                            {local["Latest checkpoint location"]}) == true) {
    // On one timeline a node ahead of its primary went its own way without a fork to rewind to.
    reason = "this node is ahead of the primary on the same timeline";
  }
  if (reason.empty()) reason = why_not_streamable(primary, local);
  if (!reason.empty()) {
    ctx_.log().info("pg_rewind cannot be used: " + reason + "; a fresh base backup is needed");
    return {false, base_backup_space};
  }
  // A rewind keeps the data in place: the rollback's copy of it and the primary's WAL are what it needs.
  Value rewind_space = join_space(wal + margin, true);
  ctx_.log().info("pg_rewind can be used");
  return {true, rewind_space};
}

Value LocalPostgres::join_space(std::int64_t into_data_dir, bool rewind) {
  const PgSettings& s = ctx_.settings;
  const std::string data_place = existing_dir(s.data_dir);
  // The node's own data directory stays beside itself, unless it is a mount point of its own.
  const std::string backup_place = data_dir_renames_in_place(s.data_dir) ? data_place : existing_dir(s.join_backup_dir);
  const std::int64_t own = is_dir(s.data_dir) ? static_cast<std::int64_t>(tree_size(s.data_dir)) : 0;
  Value need = {{data_place, into_data_dir}};
  // A rename takes no space; a rewind needs a copy, and so does a move to another file system.
  if (rewind || backup_place != data_place)
    need[backup_place] = to_whole_number(need.value(backup_place, Value(0))) + own;
  return need;
}

void LocalPostgres::validate_free_space(const Value& pg_config, bool include_data_dir,
                                        const Value& free_space_required) {
  const std::string data_place = existing_dir(ctx_.settings.data_dir);
  Value need;
  if (free_space_required.is_object()) {
    need = free_space_required;
  } else if (!is_absent(free_space_required)) {
    need = {{data_place, to_whole_number(free_space_required)}};
  } else {
    PgConnection primary(params_for_pg_config(pg_config, ctx_, ctx_.settings.connect_timeout));
    need = join_space(primary.scalar("SELECT ((SELECT sum(pg_database_size(oid)) FROM pg_database) +"
                                     " (SELECT coalesce(sum(size), 0) FROM pg_ls_waldir()))::bigint")
                              .get<std::int64_t>() +
                          (64ll << 20),
                      false);
  }
  if (include_data_dir)
    need[data_place] = to_whole_number(need.value(data_place, Value(0))) +
                       static_cast<std::int64_t>(tree_size(ctx_.settings.data_dir));

  // What goes to one file system adds up, whichever of its directories it was counted under.
  std::map<dev_t, std::pair<std::string, std::int64_t>> by_file_system;
  for (const auto& [where, bytes] : need.items()) {
    struct stat st {};
    if (stat(where.c_str(), &st) != 0) throw PlatformError("cannot read the free space of " + where);
    auto& entry = by_file_system[st.st_dev];
    if (entry.first.empty()) entry.first = where;
    entry.second += to_whole_number(bytes);
  }
  for (const auto& [device, place] : by_file_system) {
    const auto& [where, required] = place;
    struct statvfs vfs {};
    if (statvfs(where.c_str(), &vfs) != 0) throw PlatformError("cannot read the free space of " + where);
    std::int64_t available = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    if (available < required) {
      std::string message = "Not enough free disk space for the PostgreSQL replica on " + where + ": " +
                            human_bytes(static_cast<std::uint64_t>(required)) + " required, " +
                            human_bytes(static_cast<std::uint64_t>(available)) +
                            " available. Free some space and retry.";
      ctx_.log().error(message);
      ctx_.out().print_error(message);
      // Refused before anything was changed: the node goes on as it was.
      restart_what_the_join_stopped();
      exit_process(1);
    }
    ctx_.log().info("Free space on " + where + ": " + human_bytes(static_cast<std::uint64_t>(available)) + ", " +
                    human_bytes(static_cast<std::uint64_t>(required)) + " required");
  }
}

void LocalPostgres::restart_what_the_join_stopped() {
  try {
    if (fs::exists(ctx_.settings.data_dir + "/PG_VERSION") && !server_running()) start_postgresql();
    if (services_ != nullptr) services_->start_service(ctx_.consts->HA_SERVICE);
    ctx_.log().info("The join stopped before the replica set-up: this node's database runs as before");
  } catch (const std::exception& e) {
    ctx_.log().error(std::string("The join stopped before the replica set-up, and this node's database could not be "
                                 "started again: ") +
                     e.what());
  }
}

std::string LocalPostgres::why_not_streamable(PgConnection& primary, const std::map<std::string, std::string>& local) {
  // A slot the primary invalidated no longer holds the WAL this node needs.
  const std::string slot = slot_name_for_node_id(text_form(ctx_.self_node_id()));
  if (equals(primary.scalar("SELECT wal_status FROM pg_replication_slots WHERE slot_name = $1", {slot}), "lost"))
    return "this node's replication slot " + slot + " on the primary was invalidated";
  const Divergence d = assess_divergence(local, ctx_.settings.data_dir, primary);
  if (d.diverged_on_same_timeline)
    return "this node's history diverged from the primary's on timeline " + std::to_string(d.local_timeline) + " (" +
           d.detail + ")";
  if (d.primary_lacks_wal) return d.detail;
  return "";
}

std::optional<Divergence> LocalPostgres::local_divergence(const ConnParams& source) {
  CommandResult r = run_tool({ctx_.settings.tool("pg_controldata"), "-D", ctx_.settings.data_dir});
  if (r.code != 0) return std::nullopt;  // no database of its own: nothing of it to lose
  PgConnection primary(source);
  return assess_divergence(control_data(r.out), ctx_.settings.data_dir, primary);
}

std::string LocalPostgres::keep_discarded_data(const std::string& from, bool may_link) {
  const std::string& data = ctx_.settings.data_dir;
  // Kept beside the data directory, the old one is linked where it lies: no
  // copy of the database's size, and nothing of it written again. The link
  // copy is made by the database's own account, which owns every file of it
  // and the folder it lands in.
  if (may_link && fs::path(from).parent_path() == fs::path(data).parent_path()) {
    const std::string kept = data + ".discarded-" + unique_file_stamp();
    if (run_tool({"cp", "-al", "--", from, kept}).code == 0) return kept;
    std::error_code ignore;
    fs::remove_all(kept, ignore);
  }
  const std::string top = ctx_.settings.discarded_data_dir;
  fs::create_directories(top);
  fs::permissions(top, fs::perms::owner_all, fs::perm_options::replace);
  const std::string kept = top + "/data-" + file_stamp();
  // Hard links where allowed and the copy lies on the same file system: the
  // join then only moves or removes the original, never writes into its files.
  CommandResult cp{1, "", ""};
  if (may_link) cp = run_tool({"cp", "-al", "--", from, kept}, false);
  if (cp.code != 0) {
    std::error_code ignore;
    fs::remove_all(kept, ignore);
    cp = run_tool({"cp", "-a", "--", from, kept}, false);
  }
  if (cp.code != 0)
    throw PlatformError("cannot keep this node's old data directory in " + kept + ": " + cp.out + cp.err);
  return kept;
}

void LocalPostgres::report_discarded_writes(const Divergence& d, const ConnParams& source, const std::string& kept) {
  std::string amount;
  const auto bytes = d.diverged_bytes();
  const std::string timeline = " on timeline " + std::to_string(d.local_timeline);
  if (bytes && d.fork && d.fork_known) {
    amount = human_bytes(*bytes) + " of WAL after " + lsn_text(*d.fork) + timeline;
  } else if (bytes && d.fork) {
    amount = "at most " + human_bytes(*bytes) + " of WAL, written" + timeline + " since " + lsn_text(*d.fork);
  } else {
    amount = "WAL up to " + lsn_text(d.local_end) + timeline + ", how much of it cannot be told (" + d.detail + ")";
  }
  const std::string message = "This join discards writes of this node that are not on the primary " + source.where() +
                              ": " + amount + ". This node's old data directory is kept in " + kept + ".";
  ctx_.log().warn(message);
  ctx_.out().print_warning(message);
}

ReplicaSetup LocalPostgres::configure_secondary_postgres(const Value& pg_config, const std::string& status,
                                                         bool fetchfreshbackup, bool /*is_firedrill*/,
                                                         bool use_replication_slot, bool skip_local_backup,
                                                         bool use_pg_rewind) {
  return file_errors_as_platform_errors([&]() -> ReplicaSetup {
    const PgSettings& s = ctx_.settings;
    const std::string data = s.data_dir;
    ConnParams source = params_for_pg_config(pg_config, ctx_, s.connect_timeout);
    std::string node_id = text_form(ctx_.self_node_id());
    ctx_.log().info("Setting up PostgreSQL as a " + status + " replica of " + source.where());

    // 1. The join backup: what a rollback needs to bring the standalone node back.
    std::map<std::string, std::string> own = begin_join_backup();  // the node's own configuration files
    ZELVO_TEST_POINT("replica-setup-begun");

    // From here the node's own database is taken apart; a set-up that fails
    // puts it back and starts it again, so that the node keeps a database of
    // its own and a later join finds it answering.
    try {
      if (ctx_.replica_setup_begins) ctx_.replica_setup_begins(status);

      // What of this node's own history the primary does not have, told
      // before the rewind or the base backup throws it away.
      std::optional<Divergence> lost = local_divergence(source);
      if (lost && !lost->discards_writes()) lost.reset();

      // 2. The node's slot on the primary, reserving WAL from now on.
      Value slot_name = nullptr;
      {
        PgConnection primary(source);
        if (use_replication_slot) {
          std::string name = slot_name_for_node_id(node_id);
          if (ensure_physical_slot(primary, name, s.slot_wal_limit_mb, ctx_.log()))
            ctx_.log().info("Created the replication slot " + name + " on the primary");
          slot_name = name;
          record_replica_slot(source, name);
        }
      }

      // 3. The password for streaming, in a password file of the PostgreSQL account: never on a command line.
      Owner pg_owner = account_ids(s.os_user);
      write_file_atomic(s.primary_passfile,
                        passfile_field(source.host) + ":" + passfile_field(source.port) +
                            ":*:" + passfile_field(source.user) + ":" + passfile_field(source.password) + "\n",
                        0600, pg_owner);
      std::string conn = conninfo({{"host", source.host},
                                   {"port", source.port},
                                   {"user", source.user},
                                   {"dbname", s.database},
                                   {"passfile", s.primary_passfile},
                                   {"application_name", node_id},
                                   {"connect_timeout", std::to_string(s.connect_timeout)}});

      // 4. Rewind when it can work, else a fresh base backup.
      bool rewound = false;
      if (use_pg_rewind && !fetchfreshbackup) {
        if (!skip_local_backup) keep_copy_of_data_dir();
        data_dir_no_longer_own();
        if (lost) {
          // pg_rewind writes into the data directory's files: the kept copy must not share them.
          const std::string from = skip_local_backup ? data : fs::canonical(s.join_backup_dir + "/data").string();
          report_discarded_writes(*lost, source, keep_discarded_data(from, !skip_local_backup));
          lost.reset();
        }
        // Without a checkpoint on the source its control file still shows the old
        // timeline, and pg_rewind finds nothing to do on a diverged node.
        PgConnection(source).exec("CHECKPOINT");
        CommandResult r = run_tool({s.tool("pg_rewind"), "-D", data, "--source-server=" + conn});
        if (r.code == 0) {
          rewound = true;
          ctx_.log().info("Rewound the data directory from " + source.where());
        } else {
          ctx_.log().warn("pg_rewind failed, taking a fresh base backup instead: " + r.out + r.err);
        }
      }
      if (!rewound) {
        move_data_dir_into_join_backup();
        // The join backup may hold a link to the data directory kept beside itself.
        const std::string kept = s.join_backup_dir + "/data";
        if (lost && entry_exists(kept))
          report_discarded_writes(*lost, source, keep_discarded_data(fs::canonical(kept).string(), true));
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
        if (chown(data.c_str(), pg_owner.uid, pg_owner.gid) != 0)
          throw PlatformError("cannot give " + data + " to " + s.os_user);
        ZELVO_TEST_POINT("base-backup-starting");
        std::vector<std::string> argv = {
            s.tool("pg_basebackup"), "-D", data, "-X", "stream", "-c", "fast", "-w", "-d", conn};
        if (!is_absent(slot_name)) {
          argv.push_back("-S");
          argv.push_back(slot_name.get<std::string>());
        }
        CommandResult r = run_tool(argv);
        if (r.code != 0) throw PlatformError("pg_basebackup from " + source.where() + " failed: " + r.out + r.err);
        ctx_.log().info("Copied the primary's data directory from " + source.where());
      }

      // 5. The node's own settings again, and the standby settings.
      for (const auto& [f, text] : own) {
        if (f != "postgresql.auto.conf") write_file_atomic(data + "/" + f, text, 0600, pg_owner);
      }
      std::map<std::string, std::optional<std::string>> standby = {{"primary_conninfo", conn}};
      standby["primary_slot_name"] = is_absent(slot_name) ? std::nullopt : std::optional(slot_name.get<std::string>());
      std::string auto_conf =
          own.count("postgresql.auto.conf")
              ? own["postgresql.auto.conf"]
              : "# Do not edit this file manually!\n# It will be overwritten by the ALTER SYSTEM command.\n";
      write_file_atomic(data + "/postgresql.auto.conf", change_conf_settings(auto_conf, standby), 0600, pg_owner);
      write_file_atomic(data + "/standby.signal", "", 0600, pg_owner);
      std::error_code ignore;
      fs::remove(data + "/recovery.signal", ignore);

      start_postgresql();
      ZELVO_TEST_POINT("replica-started");
      wait_for_streaming(pg_config);
      ZELVO_TEST_POINT("replica-ready");
      return ReplicaSetup{s.join_backup_dir, slot_name};
    } catch (...) {
      put_back_own_database();
      if (ctx_.replica_setup_failed) ctx_.replica_setup_failed(status);
      throw;
    }
  });
}

void LocalPostgres::wait_for_streaming(const Value& primary_pg_config) {
  // The standby holds the primary's accounts now, so its password is the primary's.
  const int seconds = std::min(ctx_.settings.server_timeout, 30);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      PgConnection local(local_params(primary_pg_config, ctx_));
      if (equals(local.scalar("SELECT status FROM pg_stat_wal_receiver"), "streaming")) {
        ctx_.log().info("PostgreSQL is streaming from its primary");
        return;
      }
    } catch (const DBAPIError&) {
      // still starting
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // A replica that does not stream is no member of the cluster: the join must
  // not go on to register it, so its failure path runs instead.
  throw PlatformError("PostgreSQL started as a standby but does not stream from its primary after " +
                      std::to_string(seconds) + " seconds; " + last_log_lines(ctx_.settings.server_log, 10));
}

void LocalPostgres::take_postgresql_configuration_backup(const std::string& directory, bool include_data_dir,
                                                         bool backup_mq_cert) {
  return file_errors_as_platform_errors([&]() {
    const PgSettings& s = ctx_.settings;
    std::map<std::string, std::string> files = read_node_files(s.data_dir, false);
    fs::create_directories(directory);
    save_node_files(files, directory);
    if (include_data_dir) {
      if (server_running()) ctx_.log().warn("Copying the data directory of a running PostgreSQL");
      // An old copy that stays would take the new one inside it (data/data): not removed is an error.
      fs::remove_all(directory + "/data");
      CommandResult cp = run_tool({"cp", "-a", "--", s.data_dir, directory + "/data"}, false);
      if (cp.code != 0) throw PlatformError("cannot back up the data directory: " + cp.out + cp.err);
    }
    if (backup_mq_cert && is_dir(s.mq_cert_dir)) {
      fs::remove_all(directory + "/mq_certs");
      CommandResult cp = run_tool({"cp", "-a", "--", s.mq_cert_dir, directory + "/mq_certs"}, false);
      if (cp.code != 0) throw PlatformError("cannot back up the RabbitMQ certificates: " + cp.out + cp.err);
    }
    ctx_.log().info("Saved the PostgreSQL configuration in " + directory);
  });
}

void LocalPostgres::cleanup_data_dir() {
  return file_errors_as_platform_errors([&]() {
    const std::string& data = ctx_.settings.data_dir;
    if (!entry_exists(data)) return;
    if (server_running()) throw PlatformError("PostgreSQL is running: stop it before its data directory is cleared");
    // Moved aside, not destroyed: it is removed once the restore has put the saved one in place.
    std::string aside = data + ".aside-" + file_stamp();
    fs::rename(data, aside);
    data_dir_aside_ = aside;
    ctx_.log().info("Moved the data directory aside to " + aside);
  });
}

void LocalPostgres::restore_postgresql_configuration(const Value& directory, const Value& /*pg_config*/,
                                                     bool include_data_dir) {
  return file_errors_as_platform_errors([&]() {
    if (!directory.is_string() || !is_dir(directory.get<std::string>())) {
      throw PlatformError("there is no PostgreSQL backup at " + text_form(directory));
    }
    const std::string dir = directory.get<std::string>();
    const std::string& data = ctx_.settings.data_dir;
    Owner pg_owner = account_ids(ctx_.settings.os_user);
    if (include_data_dir) {
      // "data" itself, or the place beside the data directory that it links to.
      const std::optional<std::string> kept = kept_data_dir(dir, data);
      if (!kept) throw PlatformError("the backup " + dir + " holds no data directory");
      if (entry_exists(data)) cleanup_data_dir();
      std::error_code ec;
      fs::rename(*kept, data, ec);
      if (ec) {
        CommandResult cp = run_tool({"cp", "-a", "--", *kept, data}, false);
        if (cp.code != 0) throw PlatformError("cannot restore the data directory: " + cp.out + cp.err);
      }
      if (*kept != dir + "/data") fs::remove(dir + "/data");
      ctx_.log().info("Restored the data directory from " + dir);
    }
    // Written back as new regular files: a link in the data directory is replaced, never followed.
    for (const auto& [f, text] : read_node_files(dir, false)) write_file_atomic(data + "/" + f, text, 0600, pg_owner);
    // The saved state decides whether the server starts as a standby: a
    // standby.signal that stays against it is an error, not a warning.
    if (!include_data_dir && !entry_exists(dir + "/standby.signal")) fs::remove(data + "/standby.signal");
    if (include_data_dir && data_dir_aside_) {
      std::error_code ignore;
      fs::remove_all(*data_dir_aside_, ignore);
      ctx_.log().info("Removed the data directory that was moved aside");
      data_dir_aside_.reset();
    }
    ctx_.log().info("Restored the PostgreSQL configuration from " + dir);
    // The database that is back no longer streams through a slot the join made.
    remove_replica_slot_of(dir);
  });
}

}  // namespace ha::platform::local
