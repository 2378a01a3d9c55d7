// The stand-in search service (see standins.h).
#include <crypt.h>

#include <filesystem>
#include <memory>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/files.h"
#include "utilities/ha/platform/local/host/ssh_client.h"
#include "utilities/ha/platform/local/local_platform.h"
#include "utilities/ha/platform/local/standins/standins.h"

namespace ha::platform::local {

namespace {

// Turns a failed conversion into false, so callers need no handler of their own. The bounds are
// inclusive: 1 and 65535 pass, 0 and 65536 do not.
bool is_port(const Value& v) {
  try {
    const auto n = to_whole_number(v);
    return n >= 1 && n <= 65535;
  } catch (const std::exception&) {
    return false;
  }
}

// The type test must come first, because get_ref throws on a value that is not a string.
bool is_nonempty_text(const Value& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// A salted SHA-512 crypt hash: the stand-in keeps no password in the clear.
std::string password_hash(const std::string& password) {
  // The prefix "$6$" selects SHA-512 crypt. The count 0 asks for the default cost, and the null
  // pointer makes the library draw the random bytes itself, so hashing the same password twice
  // gives different results.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) == nullptr)
    throw PlatformError("cannot draw a salt for the search service's password");
  // crypt_data is a large structure, so it lives on the heap. make_unique also zeroes it, which
  // crypt_r needs before its first use.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), salt, data.get());
  // Depending on the library, failure shows as null or as a string that starts with '*'; both are
  // checked so that a failure marker is never stored as a hash.
  if (hash == nullptr || hash[0] == '*') throw PlatformError("cannot hash the search service's password");
  // hash points into data; the return copies it into a std::string before data is freed.
  return hash;
}

}  // namespace

std::shared_ptr<spdlog::logger> StandinSearchService::logger() {
  return lp_.logging().get("ha.platform.standin.elasticsearch");
}

std::string StandinSearchService::state_file() const {
  return lp_.settings().STANDIN_STATE_DIR + "/elasticsearch/state.json";
}

Value StandinSearchService::read_state() const {
  const std::string path = state_file();
  // No file yet means nothing was ever set, so callers start from an empty object.
  if (!std::filesystem::exists(path)) return Value::object();
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object. The
  // single check below therefore catches both broken text and valid JSON of another kind.
  Value state = Value::parse(read_file(path), nullptr, false);
  if (!state.is_object()) throw PlatformError("the stand-in search service's state " + path + " is damaged");
  return state;
}

void StandinSearchService::write_state(const Value& state) const {
  const std::string path = state_file();
  make_dirs(std::filesystem::path(path).parent_path().string(), 0700);
  write_private_file(path, state.dump(2) + "\n");
}

// Checks run in order and the first failure throws; nothing is stored.
void StandinSearchService::validate_es_credentials(const Value& es_section) {
  if (!es_section.is_object()) throw PlatformError("the search service's section is not a mapping");
  if (!is_port(get(es_section, ES_PORT)))
    throw PlatformError("the search service's port is not a port: " + text_form(get(es_section, ES_PORT)));
  if (truthy(get(es_section, ES_EXTERNAL))) {
    const Value host = get(es_section, ES_HOST);
    if (!is_nonempty_text(host) || !is_host_or_address(host.get<std::string>()))
      throw PlatformError("the external search service names no host to reach it by");
  }
  // Credentials are all or nothing: a section with neither key passes, while a user with an empty
  // password is rejected.
  const bool has_user = has_key(es_section, ES_USER), has_pwd = has_key(es_section, ES_PWD);
  if ((has_user || has_pwd) &&
      !(is_nonempty_text(get(es_section, ES_USER)) && is_nonempty_text(get(es_section, ES_PWD))))
    throw PlatformError("the search service's credentials need both a user and a password");
  logger()->info("The search service's settings are complete (stand-in: no search service to ask)");
}

void StandinSearchService::restore_password_es(const Value& es_section) {
  if (is_absent(es_section)) {
    logger()->info("No search section in the standalone configuration: the search service keeps its password");
    return;
  }
  if (!es_section.is_object()) throw PlatformError("the search service's section is not a mapping");
  // Starts from the stored state so that entries this method does not set, such as the reindex
  // count, survive the rewrite.
  Value state = read_state();
  const Value user = get(es_section, ES_USER), password = get(es_section, ES_PWD);
  if (is_nonempty_text(password)) {
    lp_.secrets().add(password.get<std::string>());
    // A password without a usable user name is assigned to "elastic", the built-in Elasticsearch
    // superuser.
    state["user"] = is_nonempty_text(user) ? user : Value("elastic");
    state["password_hash"] = password_hash(password.get<std::string>());
  } else {
    // Without a password the user goes too, even if the section names one, so the state never
    // holds half of the pair.
    state.erase("user");
    state.erase("password_hash");
  }
  state["password_set_at"] = lp_.host().get_ha_format_timestamp();
  write_state(state);
  logger()->info("The search service's password is the standalone one again");
}

void StandinSearchService::point_localhost_es(const Value& current_config, Value& standalone_config, bool save) {
  if (!standalone_config.is_object()) throw PlatformError("the standalone configuration is not a mapping");
  // Indexing creates the entry when it is missing, and the reference means the edits below land in
  // the caller's configuration. A value of another kind is replaced by an empty mapping.
  Value& section = standalone_config[ELASTICSEARCH_SECTION];
  if (!section.is_object()) section = Value::object();
  // Used only for the log line; the nested lookup lets a configuration without the section pass as
  // absent.
  const Value was = get_or_absent(get_or_absent(current_config, ELASTICSEARCH_SECTION), ES_HOST);
  section[ES_HOST] = "localhost";
  section[ES_PORT] = lp_.settings().LOCAL_ES_PORT;
  section[ES_EXTERNAL] = false;
  logger()->info("The standalone configuration's search service is this node's (it was {})",
                 is_absent(was) ? std::string("the cluster's") : text_form(was));
  if (save) lp_.conf().update_current_config(standalone_config);
}

CommandResult StandinSearchService::reindex_elasticsearch() {
  // Checked before the state is read, so a refused reindex leaves the count and the time as they
  // were.
  const std::string& service = lp_.settings().consts.ES_SERVICE;
  if (!lp_.service_manager().is_running(service))
    return {1, "", "cannot reindex: the search service " + service + " (stand-in) is not running"};
  Value state = read_state();
  // A stored count of 4 becomes 5; with no count yet this is reindex 1.
  const auto count = state.contains("reindex_count") ? to_whole_number(state["reindex_count"]) + 1 : 1;
  state["reindex_count"] = count;
  state["reindexed_at"] = lp_.host().get_ha_format_timestamp();
  // Written before success is logged and returned, so the number reported is the one in the file.
  write_state(state);
  logger()->info("Reindexed the search service (stand-in), reindex {}", count);
  return {0, "reindexed (stand-in search service, reindex " + std::to_string(count) + ")\n", ""};
}

}  // namespace ha::platform::local
