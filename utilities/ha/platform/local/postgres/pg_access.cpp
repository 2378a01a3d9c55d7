// The allow-list: which hosts may connect to and replicate from this node's database.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"
#include "utilities/ha/platform/local/postgres/pg_hba.h"
#include "utilities/ha/platform/local/postgres/pg_postgres.h"
#include "utilities/ha/platform/local/postgres/pg_slots.h"

namespace ha::platform::local {

namespace {

struct HbaFile {
  std::string path;
  std::string text;
  Owner owner;
  mode_t mode;
};

// The file is the PostgreSQL account's: opened without following a link, and
// written back with the owner and mode of the file itself.
std::optional<HbaFile> read_hba(const PgSettings& settings) {
  std::string path = settings.pg_hba_file();
  std::optional<RegularFile> file = read_regular_file(parent_dir(path), path.substr(path.find_last_of('/') + 1));
  if (!file) return std::nullopt;
  return HbaFile{path, file->text, file->owner, file->mode};
}

void write_hba(const HbaFile& file, const std::string& text) {
  write_file_atomic(file.path, text, file.mode, file.owner);
}

}  // namespace

void LocalPostgres::reload_local(const std::string& why) {
  std::string failure;
  try {
    PgConnection conn = connect_local(ctx_);
    conn.exec("SELECT pg_reload_conf()");
    ctx_.log().info("Reloaded the PostgreSQL configuration (" + why + ")");
    return;
  } catch (const DBAPIError& e) {
    failure = e.what();
  }
  // No session to be had (a changed password, a full server): the signal goes
  // the way the server's own tools send it.
  CommandResult r = run_tool({ctx_.settings.tool("pg_ctl"), "-D", ctx_.settings.data_dir, "reload"});
  if (r.code == 0) {
    ctx_.log().info("Reloaded the PostgreSQL configuration with pg_ctl (" + why + ")");
    return;
  }
  if (!server_running()) {
    ctx_.log().warn("PostgreSQL is not running (" + why + "); the change applies when it starts");
    return;
  }
  throw PlatformError("PostgreSQL was not reloaded (" + why + "), so the change has not taken effect: " + failure +
                      "; pg_ctl reload: " + r.out + r.err);
}

void LocalPostgres::allow_external_connection_and_replication(const std::vector<std::string>& hosts,
                                                              const Value& pg_config) {
  if (pg_config.is_object() && truthy(get(pg_config, PG_EXTERNAL))) {
    ctx_.log().info("The database is external: its access rules are not managed on this node");
    return;
  }
  // Resolve everything first: a bad name changes nothing.
  std::vector<HbaRule> wanted;
  for (const std::string& item : hosts) {
    std::string host = item;
    host.erase(0, host.find_first_not_of(" \t"));
    host.erase(host.find_last_not_of(" \t") + 1);
    if (host.empty()) continue;  // an empty item allows nothing, and never everyone
    for (const std::string& address : host_addresses(host)) wanted.push_back(HbaRule{host, address});
  }
  std::optional<HbaFile> file = read_hba(ctx_.settings);
  if (!file) throw PlatformError("there is no " + ctx_.settings.pg_hba_file() + " to allow hosts in");
  std::vector<HbaRule> rules = managed_rules(file->text);
  std::size_t before = rules.size();
  for (const HbaRule& r : wanted) {
    if (std::find(rules.begin(), rules.end(), r) == rules.end()) rules.push_back(r);
  }
  if (rules.size() == before) {
    ctx_.log().info("The hosts are already allowed to connect and replicate");
    return;
  }
  write_hba(*file, with_managed_rules(file->text, rules, ctx_.settings.db_user));
  for (std::size_t i = before; i < rules.size(); ++i) {
    ctx_.log().info("Allowed " + rules[i].host + " (" + rules[i].address + ") to connect and replicate");
  }
  reload_local("allow-list");
}

void LocalPostgres::block_hosts(const std::vector<std::string>& names) {
  std::optional<HbaFile> file = read_hba(ctx_.settings);
  if (!file) {
    ctx_.log().info("There is no " + ctx_.settings.pg_hba_file() + ": no database access to remove");
    return;
  }
  std::set<std::string> addresses;  // every address whose sessions end
  std::vector<HbaRule> rules = managed_rules(file->text), kept;
  std::set<std::string> named(names.begin(), names.end());
  for (const std::string& name : names) {
    try {
      for (const std::string& a : host_addresses(name)) addresses.insert(a);
    } catch (const PlatformError& e) {
      ctx_.log().info("Blocking " + name + " by its allow-list lines only: " + e.what());
    }
  }
  for (const HbaRule& r : rules) {
    if (named.count(r.host) || addresses.count(r.address)) {
      addresses.insert(r.address);
      ctx_.log().info("Removed the database access of " + r.host + " (" + r.address + ")");
    } else {
      kept.push_back(r);
    }
  }
  if (kept.size() != rules.size()) {
    write_hba(*file, with_managed_rules(file->text, kept, ctx_.settings.db_user));
    reload_local("access removed");
  }
  if (addresses.empty()) return;
  std::string list = "{";
  for (const std::string& a : addresses) list += (list.size() > 1 ? "," : "") + address_of(a);
  list += "}";
  try {
    // Give the server a moment to take the new rules, so an ended session cannot come straight back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PgConnection conn = connect_local(ctx_);
    Value ended = conn.scalar(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
        " WHERE client_addr = ANY($1::inet[]) AND pid <> pg_backend_pid()",
        {list});
    ctx_.log().info("Ended " + text_form(ended) + " database session(s) of the blocked hosts");
  } catch (const DBAPIError& e) {
    // A session left open would keep the blocked host in: the block did not take effect.
    if (server_running()) {
      throw PlatformError(std::string("The database sessions of the blocked hosts could not be ended: ") + e.what());
    }
    ctx_.log().info("PostgreSQL is not running: the blocked hosts have no session to end");
  }
}

void LocalPostgres::block_node_connection(const Value& node_name) {
  if (!truthy(node_name)) return;
  block_hosts({text_form(node_name)});
}

void LocalPostgres::block_all_node_connections() {
  if (nodes_ == nullptr) throw PlatformError("the node table is not available to find the other nodes");
  block_hosts(nodes_->get_other_cluster_node_hostnames());
}

}  // namespace ha::platform::local
