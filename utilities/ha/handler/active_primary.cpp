// The active primary and the checks a join makes before it changes anything:
// the local PostgreSQL service and its owners, and the server settings compared
// with the primary's.
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utilities/ha/handler/module.h"
#include "utilities/ha/platform/shell.h"

namespace ha::handler {

// ---- The active primary ----

void ZelvoHAHandler::configure_as_active_primary(const std::string& node_name) {
  const Value primaries = P().node.get_cluster_nodes(true, true);
  // A failed read gives no list; deciding on it would register a second primary.
  if (!primaries.is_array()) throw std::runtime_error("could not read the active primaries from the node table");
  if (!primaries.empty()) {
    const Value first_id = at(primaries[0], "nodeId");
    P().console.print_error(format_message(mconsts_79, first_id));
    // Nothing to do only when this node is the one and only active primary.
    if (equals(first_id, C().SELF_NODE_ID) && primaries.size() == 1) exit_process(0);
    exit_process(1);
  }
  if (P().node.is_secondary() || P().node.is_passive()) {
    P().console.print_error(S(mconsts_80));
    exit_process(1);
  }
  log_info(S(mconsts_18));
  // The row exists before the HA service starts; the keys are shared last.
  P().node.add_or_update_node(node_name, NodeRow{.role = VQConstants::VQ_NODE_ROLE_PRIMARY,
                                                 .status = VQConstants::VQ_NODE_ACTIVE,
                                                 .comment = "primary server"});
  P().services.enable_and_start_service(C().HA_SERVICE);
  P().shared_data.share_keys();
  log_info(S(mconsts_19));
}

// ---- Local PostgreSQL checks ----

void ZelvoHAHandler::check_postgres_service(const Value& pg_config, const std::string& node_type,
                                            bool connect_from_localhost) {
  const auto [valid, error] = P().postgres.check_postgres_connection(pg_config, node_type, connect_from_localhost);
  if (!valid) {
    P().console.print_error(error);
    exit_process(1);
  }
}

namespace {

// The lines of a text, split at every line break a text's line splitting
// knows: LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS and PS (the last three in
// their UTF-8 form). No empty last line after a final break.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto end_line = [&](std::size_t break_length) {
    lines.push_back(line);
    line.clear();
    i += break_length;
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < n ? static_cast<unsigned char>(text[i + k]) : 0u; };
    if (c == '\r' && next(1) == '\n') {
      end_line(2);
    } else if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      end_line(1);
    } else if (c == 0xC2 && next(1) == 0x85) {
      end_line(2);
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      end_line(3);
    } else {
      line += text[i];
      ++i;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

void ZelvoHAHandler::has_non_postgres_owner() {
  try {
    // The shell is needed for the variable and its expansion. The setting goes
    // in as a quoted word: a plain version stands inside the double quotes as
    // it is, any other is closed out of them as a word of its own, so that no
    // character of it is ever read by the shell.
    const std::string version = text_form(C().PG_VERSION);
    const std::string quoted = shell_quote(version);
    const std::string word = quoted == version ? version : "\"" + quoted + "\"";
    const std::string command = "PGDATA=\"/var/lib/pgsql/" + word + "/data\"; find \"$PGDATA\" -printf \"%u:%g %p\n\"";
    const CommandResult result = P().host.execute_cmd(command, {.ignore_failure = false});
    if (result.code != 0) {
      log_error("Ownership-check command failed: " + result.err);
      exit_process(1);
    }
    const std::string owner = text_form(C().PG_OS_USER) + ":" + text_form(C().PG_OS_USER);
    std::vector<std::string> wrongly_owned;
    for (const auto& line : split_lines(result.out)) {
      const auto blank = line.find(' ');
      if (blank == std::string::npos) continue;  // no owner and path: neither right nor wrong
      if (line.substr(0, blank) != owner) wrongly_owned.push_back(line);
    }
    if (!wrongly_owned.empty()) {
      P().console.print_error(S(FILE_PERMISSION_ERROR));
      log_error("Files NOT owned by postgres:");
      for (const auto& line : wrongly_owned) log_error("  " + line);
      exit_process(1);
    }
  } catch (const std::exception& e) {
    // ProcessExit is no std::exception: the exits above pass through.
    log_error(std::string("Unexpected error: ") + e.what());
    exit_process(1);
  }
}

// ---- Server-setting comparison ----

Value ZelvoHAHandler::modify_pg_response(const Value& pg_res) {
  if (!pg_res.is_array()) throw TypeError("the settings query gave no rows");
  Value settings = Value::object();
  for (const auto& row : pg_res) {
    if (!row.is_object()) throw TypeError("a row of the settings query has no columns");
    Value entry = Value::object();
    for (const auto& [column, value] : row.items()) entry[column] = value;
    const Value& name = at(entry, "name");
    settings[name.is_string() ? name.get<std::string>() : text_form(name)] = entry;
  }
  return settings;
}

namespace {

constexpr std::string_view kSettingsQuery =
    "\n                select name,setting,unit from pg_settings where name in "
    "('max_connections','max_worker_processes');\n                ";

// The "setting" column of that setting's row; absent when there is none.
Value setting_of(const Value& settings, const char* name) {
  const Value* row = find(settings, name);
  if (!row || !row->is_object()) return nullptr;
  return get(*row, "setting");
}

bool present_and_non_empty(const Value& v) {
  return !is_absent(v) && !(v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

void ZelvoHAHandler::compare_pg_variables(const Value& primary_config, const Value& secondary_config) {
  const Value primary_db{
      {"pg_host", get(primary_config, PG_HOST)}, {"pg_password", get(primary_config, PG_PWD)}, {"pg_database", "das"}};
  // This node's database is always reached on localhost, whatever its PG_HOST says.
  const Value secondary_db{
      {"pg_host", "localhost"}, {"pg_password", get(secondary_config, PG_PWD)}, {"pg_database", "das"}};
  log_info("Comparing postgresql conf variables with " + text_form(get(primary_config, PG_HOST)) + " node.");
  if (truthy(get(primary_config, PG_EXTERNAL)) || truthy(get(secondary_config, PG_EXTERNAL))) {
    log_info("Postgresql is external, so skipping the pg conf variables comparison.");
    return;
  }
  const std::string query(kSettingsQuery);
  const Value primary_settings = modify_pg_response(P().engine.get_engine_for_config(primary_db)->execute(query));
  const Value secondary_settings = modify_pg_response(P().engine.get_engine_for_config(secondary_db)->execute(query));

  for (const char* name : {"max_connections", "max_worker_processes"}) {
    const Value primary_value = setting_of(primary_settings, name);
    const Value secondary_value = setting_of(secondary_settings, name);
    if (!present_and_non_empty(primary_value) || !present_and_non_empty(secondary_value)) continue;
    // The future replica needs at least the primary's values.
    if (to_whole_number(secondary_value) < to_whole_number(primary_value)) {
      P().console.print_error("The value for the " + std::string(name) +
                              " postgresql conf variable should be greater or equal in secondary node than primary "
                              "node.\nSecondary node value: " +
                              text_form(secondary_value) + "\nPrimary node value: " + text_form(primary_value));
      exit_process(1);
    }
  }
}

}  // namespace ha::handler
