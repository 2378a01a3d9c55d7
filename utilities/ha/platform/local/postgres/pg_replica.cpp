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
#include "utilities/ha/platform/local/host/test_points.h"
#include "utilities/ha/platform/local/postgres/pg_conf.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"
#include "utilities/ha/platform/local/postgres/pg_postgres.h"
#include "utilities/ha/platform/local/postgres/pg_slots.h"

namespace ha::platform::local {

namespace fs = std::filesystem;

namespace {

// The configuration files that belong to the node, not to the data it holds:
// pg_basebackup and pg_rewind bring the source's, so the node's own go back after a copy.
const std::vector<std::string> kConfigFiles = {"postgresql.conf", "postgresql.auto.conf", "pg_hba.conf",
                                               "pg_ident.conf"};

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%S", std::localtime(&now));
  return text;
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

std::string human(std::uintmax_t bytes) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  std::ostringstream out;
  out.precision(u == 0 ? 0 : 1);
  out << std::fixed << v << " " << units[u];
  return out.str();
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

// Runs `body`, turning the standard library's file-system errors into platform errors.
template <class F>
auto file_errors_as_platform_errors(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const fs::filesystem_error& e) {
    throw PlatformError(e.what());
  }
}

}  // namespace

CommandResult LocalPostgres::run_tool(const std::vector<std::string>& argv, bool as_postgres,
                                      const std::optional<std::string>& output_file) {
  Command command;
  command.argv = argv;
  if (as_postgres) command.user = ctx_.settings.os_user;
  command.output_file = output_file;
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
  PgConnection primary(params_for_pg_config(pg_config, ctx_, ctx_.settings.connect_timeout));
  Value facts = primary.query(
      "SELECT s.system_identifier::text AS system, c.timeline_id AS timeline,"
      " (SELECT sum(pg_database_size(oid)) FROM pg_database)::bigint AS data_size,"
      " (SELECT coalesce(sum(size), 0) FROM pg_ls_waldir())::bigint AS wal_size"
      " FROM pg_control_system() s, pg_control_checkpoint() c")[0];
  std::int64_t wal = facts["wal_size"].get<std::int64_t>();
  std::int64_t margin = 64ll << 20;
  Value base_backup_space = facts["data_size"].get<std::int64_t>() + wal + margin;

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
  if (!reason.empty()) {
    ctx_.log().info("pg_rewind cannot be used: " + reason + "; a fresh base backup is needed");
    return {false, base_backup_space};
  }
  // A rewind keeps the data in place: the rollback's copy of it and the primary's WAL are what it needs.
  Value rewind_space = static_cast<std::int64_t>(tree_size(ctx_.settings.data_dir)) + wal + margin;
  ctx_.log().info("pg_rewind can be used");
  return {true, rewind_space};
}

void LocalPostgres::validate_free_space(const Value& pg_config, bool include_data_dir,
                                        const Value& free_space_required) {
  std::int64_t required;
  if (!is_absent(free_space_required)) {
    required = to_whole_number(free_space_required);
  } else {
    PgConnection primary(params_for_pg_config(pg_config, ctx_, ctx_.settings.connect_timeout));
    required = primary
                   .scalar(
                       "SELECT ((SELECT sum(pg_database_size(oid)) FROM pg_database) +"
                       " (SELECT coalesce(sum(size), 0) FROM pg_ls_waldir()))::bigint")
                   .get<std::int64_t>() +
               (64ll << 20);
  }
  if (include_data_dir) required += static_cast<std::int64_t>(tree_size(ctx_.settings.data_dir));
  std::string where = is_dir(ctx_.settings.data_dir) ? ctx_.settings.data_dir : parent_dir(ctx_.settings.data_dir);
  struct statvfs vfs {};
  if (statvfs(where.c_str(), &vfs) != 0) throw PlatformError("cannot read the free space of " + where);
  std::int64_t available = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  if (available < required) {
    std::string message = "Not enough free disk space for the PostgreSQL replica on " + where + ": " +
                          human(static_cast<std::uintmax_t>(required)) + " required, " +
                          human(static_cast<std::uintmax_t>(available)) + " available. Free some space and retry.";
    ctx_.log().error(message);
    ctx_.out().print_error(message);
    exit_process(1);
  }
  ctx_.log().info("Free space on " + where + ": " + human(static_cast<std::uintmax_t>(available)) + ", " +
                  human(static_cast<std::uintmax_t>(required)) + " required");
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
    if (exists(s.join_backup_dir)) {
      std::string old = s.join_backup_dir + ".old-" + stamp();
      fs::rename(s.join_backup_dir, old);
      ctx_.log().warn("A previous join backup was kept as " + old);
    }
    fs::create_directories(s.join_backup_dir);
    fs::permissions(s.join_backup_dir, fs::perms::owner_all, fs::perm_options::replace);
    stop_postgresql();
    std::map<std::string, std::string> own;  // the node's own configuration files
    for (const std::string& f : kConfigFiles) {
      if (auto text = read_file_if_exists(data + "/" + f)) {
        own[f] = *text;
        fs::copy_file(data + "/" + f, s.join_backup_dir + "/" + f, fs::copy_options::overwrite_existing);
      }
    }
    if (exists(data + "/standby.signal")) {
      fs::copy_file(data + "/standby.signal", s.join_backup_dir + "/standby.signal",
                    fs::copy_options::overwrite_existing);
    }
    ZELVO_TEST_POINT("replica-setup-begun");

    // From here the node's own database is taken apart; a set-up that fails
    // puts it back and starts it again, so that the node keeps a database of
    // its own and a later join finds it answering.
    try {
      if (ctx_.replica_setup_begins) ctx_.replica_setup_begins(status);
      // 2. The node's slot on the primary, reserving WAL from now on.
      Value slot_name = nullptr;
      {
        PgConnection primary(source);
        if (use_replication_slot) {
          std::string name = slot_name_for_node_id(node_id);
          if (ensure_physical_slot(primary, name))
            ctx_.log().info("Created the replication slot " + name + " on the primary");
          slot_name = name;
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
        if (!skip_local_backup) {
          CommandResult cp = run_tool({"cp", "-a", "--", data, s.join_backup_dir + "/data"}, false);
          if (cp.code != 0) throw PlatformError("cannot back up the data directory: " + cp.out + cp.err);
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
        std::string kept = s.join_backup_dir + "/data";
        if (exists(kept)) {
          fs::remove_all(data);  // a failed rewind left it; the copy made before it stays
        } else if (exists(data)) {
          std::error_code ec;
          fs::rename(data, kept, ec);
          if (ec) {  // another file system: copy, then clear
            CommandResult cp = run_tool({"cp", "-a", "--", data, kept}, false);
            if (cp.code != 0) throw PlatformError("cannot back up the data directory: " + cp.out + cp.err);
            fs::remove_all(data);
          }
        }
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

void LocalPostgres::put_back_own_database() {
  const PgSettings& s = ctx_.settings;
  try {
    if (server_running()) stop_postgresql();
    // The data directory is in the join backup once the copy began; before
    // that only the configuration files are.
    restore_postgresql_configuration(Value(s.join_backup_dir), Value(), is_dir(s.join_backup_dir + "/data"));
    start_postgresql();
    ctx_.log().warn("The replica set-up failed: this node's own database is back");
  } catch (const std::exception& e) {
    ctx_.log().error("The replica set-up failed and this node's own database could not be put back from " +
                     s.join_backup_dir + ": " + e.what());
  }
}

void LocalPostgres::wait_for_streaming(const Value& primary_pg_config) {
  // The standby holds the primary's accounts now, so its password is the primary's.
  // Not waited for long: a primary that is slow to answer does not stop the join here.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min(ctx_.settings.server_timeout, 30));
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
  ctx_.log().warn("PostgreSQL started as a standby but does not stream from its primary yet");
}

void LocalPostgres::take_postgresql_configuration_backup(const std::string& directory, bool include_data_dir,
                                                         bool backup_mq_cert) {
  return file_errors_as_platform_errors([&]() {
    const PgSettings& s = ctx_.settings;
    fs::create_directories(directory);
    for (const std::string& f : kConfigFiles) {
      if (exists(s.data_dir + "/" + f)) {
        fs::copy_file(s.data_dir + "/" + f, directory + "/" + f, fs::copy_options::overwrite_existing);
      }
    }
    if (include_data_dir) {
      if (server_running()) ctx_.log().warn("Copying the data directory of a running PostgreSQL");
      std::error_code ignore;
      fs::remove_all(directory + "/data", ignore);
      CommandResult cp = run_tool({"cp", "-a", "--", s.data_dir, directory + "/data"}, false);
      if (cp.code != 0) throw PlatformError("cannot back up the data directory: " + cp.out + cp.err);
    }
    if (backup_mq_cert && is_dir(s.mq_cert_dir)) {
      std::error_code ignore;
      fs::remove_all(directory + "/mq_certs", ignore);
      CommandResult cp = run_tool({"cp", "-a", "--", s.mq_cert_dir, directory + "/mq_certs"}, false);
      if (cp.code != 0) throw PlatformError("cannot back up the RabbitMQ certificates: " + cp.out + cp.err);
    }
    ctx_.log().info("Saved the PostgreSQL configuration in " + directory);
  });
}

void LocalPostgres::cleanup_data_dir() {
  return file_errors_as_platform_errors([&]() {
    const std::string& data = ctx_.settings.data_dir;
    if (!exists(data)) return;
    if (server_running()) throw PlatformError("PostgreSQL is running: stop it before its data directory is cleared");
    // Moved aside, not destroyed: it is removed once the restore has put the saved one in place.
    std::string aside = data + ".aside-" + stamp();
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
      if (!is_dir(dir + "/data")) throw PlatformError("the backup " + dir + " holds no data directory");
      if (exists(data)) cleanup_data_dir();
      std::error_code ec;
      fs::rename(dir + "/data", data, ec);
      if (ec) {
        CommandResult cp = run_tool({"cp", "-a", "--", dir + "/data", data}, false);
        if (cp.code != 0) throw PlatformError("cannot restore the data directory: " + cp.out + cp.err);
      }
      ctx_.log().info("Restored the data directory from " + dir);
    }
    for (const std::string& f : kConfigFiles) {
      if (auto text = read_file_if_exists(dir + "/" + f)) write_file_atomic(data + "/" + f, *text, 0600, pg_owner);
    }
    // The saved state decides whether the server starts as a standby.
    std::error_code ignore;
    if (!include_data_dir && !exists(dir + "/standby.signal")) fs::remove(data + "/standby.signal", ignore);
    if (include_data_dir && data_dir_aside_) {
      fs::remove_all(*data_dir_aside_, ignore);
      ctx_.log().info("Removed the data directory that was moved aside");
      data_dir_aside_.reset();
    }
    ctx_.log().info("Restored the PostgreSQL configuration from " + dir);
  });
}

}  // namespace ha::platform::local
