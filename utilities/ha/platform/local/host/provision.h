// Provisioning a standalone node: what a new appliance has after installation.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/platform/value.h"

namespace ha::platform::local {

struct ProvisionRequest {
  std::string settings_path;  // where the settings go (settings_path())
  // Settings to write besides the fresh node id, as KEY and YAML value text
  // ("CONF_FILE", "/srv/zelvo.yml"); the keys of settings_keys().
  std::vector<std::pair<std::string, std::string>> settings;
  std::string hostname;  // the name other nodes reach this one by
};

struct Provisioned {
  std::string node_id;
  std::string conf_file;
};

// Writes the settings with a fresh node id and a first node configuration (a
// local database, broker, search service and archival store on this host,
// with fresh passwords and Erlang cookie), both owner-only, and the version
// file when there is none. Refuses, changing nothing, when the settings or the
// configuration file exist already or a setting is bad. The node table is not
// touched: it starts empty, and making the node the active primary registers it.
Provisioned provision_standalone_node(const ProvisionRequest& request);

// The first configuration of a standalone node on `hostname`.
Value first_node_config(const std::string& hostname, const Value& pg_port, const Value& archival_port);

}  // namespace ha::platform::local
