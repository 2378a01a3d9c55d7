// The configuration store: node configurations (NodeConfig), the standalone
// configuration, saved node details, HA tunables and global settings.
#pragma once

#include <optional>
#include <string>

#include "utilities/ha/platform/value.h"

namespace ha::platform {

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;

  // The node's current configuration.
  virtual Value read_config_file() = 0;
  // The NodeConfig stored at that path.
  virtual Value read_config_file(const std::string& conffile) = 0;
  // Makes `config` the node's current configuration, or writes it to `file_path`
  // (owner-only: the file holds passwords).
  virtual void update_current_config(const Value& config, const std::optional<std::string>& file_path = {}) = 0;
  // Rewrites the node's configuration so that it follows the primary.
  virtual void update_current_config_for_join_cluster(const Value& primary_config, const std::string& status) = 0;
  // Writes `config` to `path`, owner-only.
  virtual void save_yaml(const std::string& path, const Value& config) = 0;

  // The standalone configuration (DEFAULT_ZELVO_CONN_FILE): save, put back, delete.
  virtual void take_default_config_backup() = 0;
  virtual void restore_default_conf_file() = 0;
  virtual void remove_backedup_default_config_file(const std::optional<std::string>& path = {}) = 0;

  // Rewrites the node's generated configuration files; the form with a status
  // returns whether that worked.
  virtual bool ch_generate_files(const std::optional<std::string>& status = {},
                                 std::optional<bool> ignore_failure = {}) = 0;
  virtual Value exportconf() = 0;

  // SavedNodeDetails in a backup directory; the getters give absent when nothing is saved.
  virtual void save_current_node_details_for_firedrill(const std::string& directory) = 0;
  virtual void save_current_node_details_for_suspend_cluster(const std::string& directory) = 0;
  virtual Value get_current_node_details_for_firedrill(const std::string& directory) = 0;
  virtual Value get_current_node_details_for_suspend_cluster(const std::string& directory) = 0;

  // HA tunables: a mapping read with a key and a default.
  virtual Value get_ha_settings() = 0;
  // Global settings (`config`): a mapping of sections, read at call time.
  virtual Value global_settings() = 0;
};

}  // namespace ha::platform
