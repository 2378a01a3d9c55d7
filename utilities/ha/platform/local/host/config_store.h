// The node's configuration files, the standalone configuration, saved node
// details, generated files, HA tunables and global settings.
//
// Configuration files hold passwords: every file written here is written
// owner-only and atomically (see write_private_file), and the secrets of every
// configuration read or written join the log's mask.
//
// What "follows the primary" means (update_current_config_for_join_cluster):
// starting from this node's current configuration, every section of the
// primary's configuration replaces the node's own, so the node uses the
// cluster's database, search service, archival store and cluster settings;
// the node's sections the primary lacks stay. The broker section is the one
// exception, because part of it names this node:
//   - MQ_HOST stays this node's own (its local broker);
//   - MQ_HOST_PRIMARY names the primary's broker host: the primary's
//     MQ_HOST_PRIMARY when it has that key, else its MQ_HOST (a standalone
//     primary). This holds for both statuses, so that the saved configuration
//     of a secondary, handed back to a join after a fire drill or a
//     suspension, still names the primary and not this node;
//   - status "active": every other broker entry is the primary's (node name,
//     Erlang cookie, password, TLS port: the broker cluster's), since an active
//     secondary joins that broker cluster;
//   - any other status ("passive"): the node keeps its own broker entries; a
//     passive secondary stays outside the primary's broker cluster.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>

#include "utilities/ha/platform/conf.h"
#include "utilities/ha/platform/local/host/logging.h"
#include "utilities/ha/platform/local/host/settings.h"
#include "utilities/ha/platform/node.h"

namespace ha::platform::local {

// File names inside a fire-drill or suspension backup directory.
inline constexpr const char* kSavedConfigFile = "db_config.yml";
inline constexpr const char* kSavedDetailsFile = "node_details.yml";
// The generated file, inside GENERATED_CONF_DIR.
inline constexpr const char* kGeneratedEnvFile = "zelvo.env";

class LocalConfigStore : public ConfigStore {
 public:
  // `node` gives this node's record for the saved details.
  LocalConfigStore(const Settings& settings, Logging& logging, NodeTable& node);

  // A file that is missing, unreadable, not YAML or not a mapping is a PlatformError.
  Value read_config_file() override;
  Value read_config_file(const std::string& conffile) override;
  // `config` must be a mapping; written owner-only to CONF_FILE or `file_path`.
  void update_current_config(const Value& config, const std::optional<std::string>& file_path = {}) override;
  void update_current_config_for_join_cluster(const Value& primary_config, const std::string& status) override;
  void save_yaml(const std::string& path, const Value& config) override;

  // Copies CONF_FILE to DEFAULT_ZELVO_CONN_FILE, and back; both must hold a
  // readable configuration. Removing a missing file is fine. A saved
  // standalone configuration is kept: a node that joins again while it is
  // still a member (a re-join to a new primary after a failover, a fire-drill
  // restore) has a current configuration that follows its old primary, and
  // its own would be lost.
  void take_default_config_backup() override;
  void restore_default_conf_file() override;
  void remove_backedup_default_config_file(const std::optional<std::string>& path = {}) override;

  // Writes GENERATED_CONF_DIR/zelvo.env from the current configuration: the
  // node id, its status (given, or "active" for a standalone node) and one
  // SECTION_KEY='value' line per entry, for the appliance's services. With
  // ignore_failure true a failure is logged and gives false; otherwise it raises.
  bool ch_generate_files(const std::optional<std::string>& status = {},
                         std::optional<bool> ignore_failure = {}) override;
  // Writes the node's current configuration, owner-only, to EXPORT_FILE (what
  // a joining node is given as the primary's configuration) and gives that path.
  Value exportconf() override;

  // Writes this node's record (from the node table) as node_details.yml, and
  // its current configuration as db_config.yml, into the directory.
  void save_current_node_details_for_firedrill(const std::string& directory) override;
  void save_current_node_details_for_suspend_cluster(const std::string& directory) override;
  // The saved record, or absent when the directory holds none.
  Value get_current_node_details_for_firedrill(const std::string& directory) override;
  Value get_current_node_details_for_suspend_cluster(const std::string& directory) override;

  // HA_TUNABLES of the settings file, read again at every call.
  Value get_ha_settings() override;
  // GLOBAL_SETTINGS_FILE; an empty mapping when there is none.
  Value global_settings() override;

  // The configuration that follows the primary (see the top of this file).
  static Value follow_primary(const Value& current, const Value& primary, const std::string& status);

 private:
  std::shared_ptr<spdlog::logger> logger();
  Value read_mapping(const std::string& path, const char* what);
  void copy_config(const std::string& from, const std::string& to);
  void save_details(const std::string& directory);
  Value load_details(const std::string& directory);
  void generate_files(const std::string& status);

  const Settings& settings_;
  Logging& logging_;
  NodeTable& node_;
};

}  // namespace ha::platform::local
