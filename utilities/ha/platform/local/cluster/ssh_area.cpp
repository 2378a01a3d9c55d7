/*
 * Works out how to reach the primary over SSH and runs commands there: one reads its
 * configuration, the other allow-lists this node. get_ssh_config turns the operator's input into a
 * details mapping, which the two remote calls turn back into a target. The configuration that
 * comes back is adjusted to this node's point of view before it is returned, so callers should not
 * expect the primary's file word for word.
 */
#include "utilities/ha/platform/local/cluster/ssh_area.h"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/ssh_client.h"
#include "utilities/ha/platform/local/host/yaml.h"
#include "utilities/ha/platform/local/local_platform.h"

namespace ha::platform::local {

namespace {

// Rejects a value of another type, such as a number or a list, with a message naming the argument.
std::string text_argument(const Value& v, const char* what) {
  if (!v.is_string()) throw PlatformError(std::string("the ") + what + " must be a text, not " + text_form(v));
  return v.get<std::string>();
}

}  // namespace

std::shared_ptr<spdlog::logger> LocalSsh::logger() { return lp_.logging().get("ha.platform.ssh"); }

Value LocalSsh::get_ssh_config(const Value& config, const Value& primary_node, const Value& primary_node_ssh_key) {
  const bool node_given = truthy(primary_node);
  const bool key_given = truthy(primary_node_ssh_key);
  // With neither value given the result is null, which tells the caller that no SSH access was
  // asked for.
  if (!node_given && !key_given) return nullptr;

  const std::string host = node_given ? text_argument(primary_node, "primary node") : primary_host_of(config);
  SshTarget target = target_for_host(lp_.settings(), host);
  if (key_given) {
    std::string key = text_argument(primary_node_ssh_key, "primary node's SSH key");
    // A relative path is resolved against the current directory, so the details still name the
    // same file if that directory changes later. From "/root", "keys/../id" becomes "/root/id".
    key = std::filesystem::absolute(key).lexically_normal().string();
    struct stat st;
    // stat follows links, so a link to a regular key file is accepted, while a folder or a missing
    // path is not.
    if (::stat(key.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw PlatformError("the SSH key for reaching the primary is not a file: " + key);
    target.key_file = key;
  }
  validate_target(target);
  logger()->info("Reaching the primary {} over SSH as {}{}", target.host, target.user,
                 target.key_file.empty() ? std::string() : " with the key " + target.key_file);
  return details_of(target);
}

Value LocalSsh::get_default_ssh_details() {
  Value details = details_of(target_for_host(lp_.settings(), ""));
  // Set to null explicitly, so the mapping keeps its "host" entry for the caller to fill in.
  details["host"] = nullptr;
  return details;
}

namespace {

// The nodes of the primary's cluster, as a joining active node allow-lists
// them, always include the primary itself: the cluster ports are gated, and
// the primary reaches back to the node it replicates to and clusters its
// broker with. Its own configuration need not name it there.
void name_primary_among_existing_nodes(Value& config, const std::string& primary) {
  // Indexing creates a missing section or entry as null, which the checks that follow turn into an
  // object or into the primary's name.
  Value& section = config[CLUSTER_SECTION];
  if (section.is_null()) section = Value::object();
  if (!section.is_object()) return;  // the join says what is wrong with it
  Value& nodes = section[EXISTING_NODES];
  if (nodes.is_null() || (nodes.is_string() && nodes.get_ref<const std::string&>().empty())) {
    nodes = primary;
    return;
  }
  if (!nodes.is_string()) return;
  // Names are compared whole, without surrounding blanks, so "node1" is not found in "node10".
  // With "node1, node2" listed and "node3" as the primary, the result is "node1, node2,node3"; the
  // existing text is kept as written.
  const std::string listed = nodes.get<std::string>();
  std::istringstream items(listed);
  for (std::string item; std::getline(items, item, ',');) {
    item.erase(0, item.find_first_not_of(" \t"));
    // For an item of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // item simply stays empty.
    item.erase(item.find_last_not_of(" \t") + 1);
    if (item == primary) return;
  }
  nodes = listed + "," + primary;
}

}  // namespace

Value LocalSsh::get_primary_config_using_ssh(const Value& ssh_details) {
  const SshTarget target = target_of_details(ssh_details);
  const std::string& path = lp_.settings().consts.CONF_FILE;
  const CommandResult r = run_over_ssh(target, {"cat", "--", path});
  if (r.code != 0)
    throw PlatformError("cannot read the primary's configuration " + path + " over SSH: " + ssh_failure(target, r));
  Value config = parse_yaml(r.out, target.host + ":" + path);
  // Comes before the first log line and the first error about the content, so passwords in it are
  // already masked there.
  lp_.secrets().add_from_config(config);
  if (!config.is_object())
    throw PlatformError("the primary's configuration " + target.host + ":" + path + " is not a mapping");
  // A primary that runs its own database or archival store names it
  // "localhost" (a leave or a takeover writes that form): seen from this
  // node, that host is the primary, never this node itself.
  for (const auto& [section, key] :
       {std::pair{POSTGRES_SECTION, PG_HOST}, std::pair{ARCHIVAL_SECTION, ARCHIVAL_HOST}}) {
    auto s = config.find(section);
    // A missing section or host key is left out, not filled in; only a host that is present as
    // text is rewritten.
    if (s == config.end() || !s->is_object()) continue;
    auto host = s->find(key);
    if (host == s->end() || !host->is_string()) continue;
    // This refers to the text inside *host, so the log line that uses it has to come before the
    // assignment.
    const std::string& text = host->get_ref<const std::string&>();
    if (text.empty() || text == "localhost") {
      logger()->debug("The primary names its {} {} \"{}\": read as {}", section, key, text, target.host);
      *host = target.host;
    }
  }
  name_primary_among_existing_nodes(config, target.host);
  logger()->info("Read the primary's configuration from {}:{}", target.host, path);
  return config;
}

// `ignore_failure` covers a command that ends with a non-zero code. Unusable details or a failing
// name lookup still raise, since they occur before the command is run.
void LocalSsh::whitelist_on_remote_server(const Value& ssh_details, bool ignore_failure) {
  const SshTarget target = target_of_details(ssh_details);
  const std::string self = lp_.host().get_fqdn();
  const CommandResult r = run_over_ssh(target, {lp_.settings().VQADM_PROGRAM, "ha", "allowlist", "--nodes", self});
  if (r.code == 0) {
    logger()->info("This node ({}) is allow-listed on the primary {}", self, target.host);
    return;
  }
  const std::string why = "cannot allow-list this node (" + self + ") on the primary: " + ssh_failure(target, r);
  if (!ignore_failure) throw PlatformError(why);
  logger()->warn("{}", why);
}

}  // namespace ha::platform::local
