// Keys and shared data.
//
// This node's appliance keys live in KEYS_DIR, owner-only:
//   active.key      the appliance's active key. Every node of a cluster uses
//                   the primary's: a joining node imports it over SSH and keeps
//                   its own beside it, so that a node going back to its own
//                   (external) database can take its own key back;
//   encryption.key  the key the appliance's data is encrypted with. It travels
//                   with the shared data, because the data is encrypted with it.
// The cluster's shared data is SHARED_DATA_DIR; a joining node replaces its own
// with the primary's, saving its own first so that a rolled-back join can put
// it back.
//
// What the area keeps for itself lies in CLUSTER_STATE_DIR:
//   own_keys/active.key           this node's own active key (import, restore_appliance_keys);
//   encryption_key_backup/encryption.key   backup_encryption_key, restore_encryption_key;
//   shared_data_backup/           the node's shared data and encryption key from before
//                                 the join that replaced them, with the join they belong to.
// Every folder is owner-only (0700) and every file (0600), owned by the account
// the platform runs as.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

#include "utilities/ha/platform/shared_data.h"

namespace ha::platform::local {

class LocalPlatform;

inline constexpr const char* kActiveKeyFile = "active.key";
inline constexpr const char* kEncryptionKeyFile = "encryption.key";

class LocalSharedData : public SharedData {
 public:
  explicit LocalSharedData(LocalPlatform& platform) : lp_(platform) {}

  // Replaces SHARED_DATA_DIR and the encryption key with the primary's (the
  // primary the current configuration names), over SSH. `status` is "active"
  // or "passive"; both take the same data.
  void sync_shared_data(const std::string& status) override;
  // Makes this node, now the primary, ready to hand its keys and shared data
  // to joining nodes: KEYS_DIR and SHARED_DATA_DIR exist, a missing key is
  // made (random), and every key file is owner-only.
  void share_keys() override;
  // Copies the encryption key aside, and back; the copy must exist to be restored.
  void backup_encryption_key() override;
  void restore_encryption_key() override;
  // Removing a missing backup is fine.
  void remove_backedup_encryption_key() override;
  // Puts back the node's own active key that a join set aside; PlatformError when none was.
  void restore_appliance_keys() override;
  // Puts back what sync_shared_data replaced, when it did so during the join
  // now in progress; otherwise there is nothing to restore and the call only logs.
  void restore_shared_data() override;
  // Fetches the primary's active key over SSH (from the primary that the
  // configuration names) and makes it this node's; PlatformError on any failure.
  void import_active_key_for_join_cluster(const Value& primary_config) override;

 private:
  std::string key_path(const char* name) const;
  std::string state_path(const std::string& name) const;
  // A key file's content from the primary; PlatformError when it cannot be had.
  std::string fetch_key(const std::string& host, const char* name);
  std::shared_ptr<spdlog::logger> logger();

  LocalPlatform& lp_;
};

}  // namespace ha::platform::local
