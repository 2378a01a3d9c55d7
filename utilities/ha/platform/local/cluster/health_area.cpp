/*
 * Runs a fixed series of checks on this node (database, role, replication, broker, primary, slots)
 * and collects a state and a detail for each into one report. The checks share local variables and
 * must run in the order written: the first two establish whether the local server answers and what
 * the node table records, and later ones decide from that whether they apply. A monitoring layer
 * puts the fence result in front, logs the report, shows failures on the console and saves it as
 * JSON, which the next run reads to tell a new failure from a known one.
 */
#include "utilities/ha/platform/local/cluster/health_area.h"

#include <filesystem>
#include <set>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/cluster/fence.h"
#include "utilities/ha/platform/local/host/files.h"
#include "utilities/ha/platform/local/local_platform.h"

namespace ha::platform::local {

namespace {

// Accepts a boolean column as a real boolean or as PostgreSQL's text form. A string counts as true
// only when it is "t" or "true", so "f" gives false instead of going through truthy.
bool as_bool(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return v == "t" || v == "true";
  return truthy(v);
}

// An empty result and a non-array both give an absent value, so callers can treat "no row" like a
// null column.
Value first_value(const Value& rows, const char* column) {
  if (!rows.is_array() || rows.empty()) return nullptr;
  return get_or_absent(rows.at(0), column);
}

}  // namespace

// These words are also stored in the saved report, and monitor_health compares them on its next
// run; after a change to "failed", failures saved under the old word would count as new.
const char* state_name(HealthCheck::State state) {
  switch (state) {
    case HealthCheck::Ok:
      return "ok";
    case HealthCheck::Failed:
      return "failed";
    case HealthCheck::Unavailable:
      return "unavailable";
    case HealthCheck::NotApplicable:
      return "not applicable";
  }
  return "?";
}

// Only Failed makes a node unhealthy. Unavailable and NotApplicable do not, and a report without
// checks is healthy.
bool HealthReport::healthy() const {
  for (const auto& c : checks)
    if (c.state == HealthCheck::Failed) return false;
  return true;
}

std::string HealthReport::summary() const {
  std::string out;
  for (const auto& c : checks) out += (out.empty() ? "" : ", ") + c.name + " " + state_name(c.state);
  return out;
}

// The pointer refers into `checks`, so it is valid only until that vector changes or the report is
// destroyed.
const HealthCheck* HealthReport::find(const std::string& name) const {
  for (const auto& c : checks)
    if (c.name == name) return &c;
  return nullptr;
}

HealthReport check_cluster_health(Platform& p, const Settings& settings) {
  using S = HealthCheck::State;
  HealthReport report;

  Value config;
  std::string config_error;
  // A read error is kept rather than thrown, because checks that do not call need_config can still
  // run without a configuration.
  try {
    config = p.conf.read_config_file();
  } catch (const std::exception& e) {
    config_error = e.what();
  }
  const Value pg = config.is_object() ? get_or_absent(config, POSTGRES_SECTION) : Value();
  const bool external = pg.is_object() && truthy(get(pg, PG_EXTERNAL));
  // Two sets of parameters are needed: local_pg always means this node's own server unless the
  // database is external, while pg keeps the configured host for the "primary" check.
  Value local_pg = pg;
  if (pg.is_object() && !external) local_pg[PG_HOST] = "localhost";
  auto need_config = [&] {
    if (pg.is_object()) return;
    throw PlatformError(config_error.empty() ? "the configuration has no database section"
                                             : "cannot read the configuration: " + config_error);
  };

  // Adds exactly one entry per check. The state starts as Ok, and an exception from the body,
  // including the one need_config throws, turns into Failed with its message, so the remaining
  // checks still run.
  auto run = [&](const char* name, const auto& body) {
    HealthCheck c{name, S::Ok, ""};
    try {
      body(c);
    } catch (const std::exception& e) {
      c.state = S::Failed;
      c.detail = e.what();
    }
    report.checks.push_back(c);
  };
  auto set = [](HealthCheck& c, S state, std::string detail) {
    c.state = state;
    c.detail = std::move(detail);
  };

  bool db_ok = false;
  // Filled by the first successful query and reused afterwards, so later checks judge by the same
  // answer. It stays empty if the query throws, and the next caller then asks again.
  std::optional<bool> in_recovery;
  // Reads the password from pg, so it must be used only after db_ok was found true; that can
  // happen only when pg is an object.
  auto local_engine = [&] {
    const Value db_config{
        {"pg_host", "localhost"}, {"pg_password", get(pg, PG_PWD)}, {"pg_database", settings.PG_DATABASE}};
    return p.engine.get_engine_for_config(db_config);
  };
  auto local_in_recovery = [&]() -> bool {
    if (!in_recovery)
      in_recovery =
          as_bool(first_value(local_engine()->execute("SELECT pg_is_in_recovery() AS in_recovery"), "in_recovery"));
    return *in_recovery;
  };

  run("database", [&](HealthCheck& c) {
    need_config();
    db_ok = p.postgres.can_connect_to_postgresql(local_pg);
    const std::string which = external ? "the external database" : "the local database";
    set(c, db_ok ? S::Ok : S::Failed, which + (db_ok ? " answers" : " does not answer"));
  });

  Value record;
  run("role", [&](HealthCheck& c) {
    const Value records = p.node.get_cluster_node(settings.consts.SELF_NODE_ID);
    if (!records.is_array() || records.empty()) return set(c, S::Failed, "this node is not in the node table");
    // Stored before any verdict on it, since the broker and primary checks need the row even when
    // this check fails.
    record = records.at(0);
    const Value role = get_or_absent(record, "role");
    if (equals(get_or_absent(record, "status"), VQConstants::VQ_NODE_FAULTED))
      return set(c, S::Failed, "the node table marks this node faulted");
    if (external) return set(c, S::Ok, "recorded as " + text_form(role) + " (an external database)");
    if (!db_ok) return set(c, S::NotApplicable, "recorded as " + text_form(role) + "; the local database is down");
    const bool standby = local_in_recovery();
    const char* is = standby ? "a standby" : "a primary";
    // A secondary must be in recovery and a primary must not be. A node recorded as primary whose
    // server is in recovery therefore fails here.
    const bool agrees = equals(role, standby ? VQConstants::VQ_NODE_ROLE_SECONDARY : VQConstants::VQ_NODE_ROLE_PRIMARY);
    set(c, agrees ? S::Ok : S::Failed,
        "recorded as " + text_form(role) + (agrees ? " and" : " but") + " the local database is " + is);
  });

  run("replication", [&](HealthCheck& c) {
    if (external) return set(c, S::NotApplicable, "an external database");
    need_config();
    if (!db_ok) return set(c, S::Failed, "the local database does not answer");
    if (local_in_recovery()) {
      // No row in pg_stat_wal_receiver means that no receiver process runs, which the detail
      // reports separately from a receiver in another status.
      const Value status = first_value(local_engine()->execute("SELECT status FROM pg_stat_wal_receiver"), "status");
      if (!equals(status, "streaming"))
        return set(
            c, S::Failed,
            "not streaming from the primary (" + (is_absent(status) ? "no WAL receiver" : text_form(status)) + ")");
      const Value lag = p.postgres.get_lag_for_current_node();
      if (is_absent(lag)) return set(c, S::Failed, "streams from the primary, but the lag is unknown");
      // Without a CLUSTER section or an allowed_data_lag entry the limit is ALLOWED_DATA_LAG. A
      // lag equal to the limit still passes.
      const Value cluster = get(p.conf.global_settings(), "CLUSTER", Value::object());
      const Value allowed = get(cluster, "allowed_data_lag", settings.consts.ALLOWED_DATA_LAG);
      const bool within = to_whole_number(lag) <= to_whole_number(allowed);
      return set(c, within ? S::Ok : S::Failed,
                 "streams from the primary; lag " + text_form(lag) + (within ? " within" : " above") + " the allowed " +
                     text_form(allowed));
    }
    // Faulted nodes are not expected to stream. With three other nodes, one of them faulted,
    // expected is 2, so one streaming connection fails as "1 of 2". A primary with no other nodes
    // passes with 0 of 0.
    std::int64_t expected = 0;
    for (const Value& other : p.node.get_other_cluster_nodes())
      if (!equals(get_or_absent(other, "status"), VQConstants::VQ_NODE_FAULTED)) ++expected;
    const Value streaming = first_value(
        local_engine()->execute("SELECT count(*) AS streaming FROM pg_stat_replication WHERE state = 'streaming'"),
        "streaming");
    const std::int64_t n = is_absent(streaming) ? 0 : to_whole_number(streaming);
    set(c, n >= expected ? S::Ok : S::Failed,
        std::to_string(n) + " of " + std::to_string(expected) + " other nodes stream from this primary");
  });

  run("broker", [&](HealthCheck& c) {
    // If the role check could not load the row, the broker is tested as on a node that is not
    // passive.
    if (record.is_object() && equals(get_or_absent(record, "status"), VQConstants::VQ_NODE_PASSIVE))
      return set(c, S::NotApplicable, "a passive node serves nothing until it takes over");
    const bool running = p.mq.is_local_rabbitmq_app_running();
    set(c, running ? S::Ok : S::Failed,
        running ? "the local broker runs" : "the local broker application is not running");
  });

  run("primary", [&](HealthCheck& c) {
    need_config();
    // The node table's row decides first. Without one, the recovery state serves if the
    // replication check has already obtained it; with neither, the result is Unavailable, which
    // does not make the node unhealthy.
    bool secondary;
    if (record.is_object())
      secondary = equals(get_or_absent(record, "role"), VQConstants::VQ_NODE_ROLE_SECONDARY);
    else if (in_recovery)
      secondary = *in_recovery;
    else
      return set(c, S::Unavailable, "cannot tell whether this node is a secondary");
    if (!secondary) return set(c, S::NotApplicable, "this node is the primary");
    if (external) return set(c, S::NotApplicable, "the primary shares the external database");
    // Uses pg and not local_pg: the configured host is the one to reach here, not localhost.
    const bool answers = p.postgres.can_connect_to_postgresql(pg);
    set(c, answers ? S::Ok : S::Failed,
        "the primary's database at " + text_form(get(pg, PG_HOST)) + (answers ? " answers" : " does not answer"));
  });

  run("slots", [&](HealthCheck& c) {
    if (external) return set(c, S::NotApplicable, "an external database");
    need_config();
    if (!db_ok) return set(c, S::NotApplicable, "the local database does not answer");
    // This return must precede the query below, because pg_current_wal_lsn() raises an error while
    // the server is in recovery.
    if (local_in_recovery()) return set(c, S::NotApplicable, "a standby: the primary keeps the slots");
    // A slot of a node that no longer streams keeps WAL until the server's limit invalidates it.
    const std::int64_t warn_mb = static_cast<std::int64_t>(settings.PG_SLOT_WARN_MB);
    const Value rows = local_engine()->execute(
        "SELECT slot_name, wal_status, coalesce(pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn), 0)::bigint"
        " AS held FROM pg_replication_slots ORDER BY slot_name");
    std::string problems;
    std::size_t slots = 0;
    for (const Value& row : rows.is_array() ? rows : Value::array()) {
      const Value name = get_or_absent(row, "slot_name");
      if (is_absent(name)) continue;
      ++slots;
      std::string problem;
      const Value held = get_or_absent(row, "held");
      // Division drops the fraction and the comparison is strict: with a limit of 100, a slot
      // holding 100.5 MB counts as 100 and raises no warning, one holding 101 MB does. A limit of
      // 0 turns the size warning off, but a lost slot is still reported.
      const std::int64_t mb = is_absent(held) ? 0 : to_whole_number(held) / (1024 * 1024);
      if (equals(get_or_absent(row, "wal_status"), "lost"))
        problem = text_form(name) + " was invalidated: its node must join again";
      else if (warn_mb > 0 && mb > warn_mb)
        problem = text_form(name) + " holds " + std::to_string(mb) + " MB of WAL";
      if (!problem.empty()) problems += (problems.empty() ? "" : "; ") + problem;
    }
    if (!problems.empty()) return set(c, S::Failed, problems + " (warned above " + std::to_string(warn_mb) + " MB)");
    set(c, S::Ok, std::to_string(slots) + " slots, none above " + std::to_string(warn_mb) + " MB of WAL");
  });
  return report;
}

// The `leading` results go in front and count like the others in the summary, the health verdict
// and the saved file. `notify_failure` governs only the console; failures are logged in either
// case.
HealthReport monitor_health(Platform& p, const Settings& settings, spdlog::logger& logger,
                            std::optional<bool> notify_failure, const std::string& state_file,
                            std::vector<HealthCheck> leading) {
  HealthReport report = check_cluster_health(p, settings);
  report.checks.insert(report.checks.begin(), leading.begin(), leading.end());

  // Must be read before the file is overwritten further down, or each failure would find itself in
  // the list and never be shown as new.
  std::set<std::string> failing_before;
  try {
    const Value previous = Value::parse(read_file(state_file));
    for (const Value& c : previous.at("checks"))
      if (c.at("state") == state_name(HealthCheck::Failed)) failing_before.insert(c.at("name").get<std::string>());
  } catch (const std::exception&) {
    // No usable previous report: every failure is new.
  }

  logger.info("Cluster health: {}", report.summary());
  for (const auto& c : report.checks) {
    if (c.state != HealthCheck::Failed) continue;
    logger.warn("Cluster health check {} failed: {}", c.name, c.detail);
    // True shows every failure and false shows none. When unset, a broker that failed in the last
    // report and still fails is only logged; once a report has it running, its next failure is
    // shown again.
    const bool show = notify_failure.value_or(!failing_before.count(c.name));
    if (show) p.console.print_error("Cluster health check " + c.name + " failed: " + c.detail);
  }

  Value doc{
      {"checked_at", p.host.get_ha_format_timestamp()}, {"healthy", report.healthy()}, {"checks", Value::array()}};
  for (const auto& c : report.checks)
    doc["checks"].push_back({{"name", c.name}, {"state", state_name(c.state)}, {"detail", c.detail}});
  try {
    // A PlatformError while saving costs only a warning, and the caller still gets the report.
    make_dirs(std::filesystem::path(state_file).parent_path().string(), 0700);
    write_private_file(state_file, doc.dump(2) + "\n");
  } catch (const PlatformError& e) {
    logger.warn("Cannot keep the health report in {}: {}", state_file, e.what());
  }
  return report;
}

// More than a reading: check_for_replacement fences this node's writes when it finds that another
// node took over. An exception becomes Unknown and then Unavailable, so a check that could not be
// completed does not count as a failure, whereas a fenced node does, on this run and on later ones
// while the fence stands.
HealthCheck fence_health(LocalPlatform& lp) {
  using S = HealthCheck::State;
  FenceCheck f;
  try {
    f = check_for_replacement(lp);
  } catch (const std::exception& e) {
    f = {FenceCheck::Unknown, e.what()};
  }
  switch (f.state) {
    case FenceCheck::Clear:
      return {"fence", S::Ok, f.detail};
    case FenceCheck::Fenced:
      return {"fence", S::Failed, f.detail};
    case FenceCheck::Unknown:
      return {"fence", S::Unavailable, f.detail};
    case FenceCheck::NotApplicable:
      break;
  }
  return {"fence", S::NotApplicable, f.detail};
}

void LocalHealth::monitor_cluster_health(std::optional<bool> notify_failure) {
  auto logger = lp_.logging().get("ha.platform.health");
  // Whether another node replaced this one comes first: a replaced primary
  // fences its writes before anything else is looked at.
  HealthCheck fence = fence_health(lp_);
  monitor_health(lp_.platform(), lp_.settings(), *logger, notify_failure,
                 lp_.settings().CLUSTER_STATE_DIR + "/health.json", {fence});
}

}  // namespace ha::platform::local
