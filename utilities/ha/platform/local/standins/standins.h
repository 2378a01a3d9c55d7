// STAND-INS for what this machine cannot have: the search service
// (Elasticsearch), the monitoring product ("vistrel") and the web tier's API
// cache. Each is a small part of our own that keeps its state in files under
// STANDIN_STATE_DIR, so that the operations the handler calls do real,
// observable work here. None of them talks to the real product.
//
//   elasticsearch/state.json   the stand-in search service: the account its
//                              credentials were last set to and a salted hash of
//                              the password (never the password), and its
//                              reindex count and time;
//   vistrel/installed          present when the monitoring product counts as
//                              installed (an operator or a test creates it);
//   vistrel/cluster.json       the monitoring configuration: the cluster as this
//                              node saw it at the last refresh;
//   api_cache/                 the cached API responses (one file each), and
//                              api_cache.json, when and how much was last cleared.
// Every file is owner-only.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>

#include "utilities/ha/platform/common.h"
#include "utilities/ha/platform/es.h"
#include "utilities/ha/platform/health.h"
#include "utilities/ha/platform/local/host/logging.h"
#include "utilities/ha/platform/local/host/settings.h"

namespace ha::platform::local {

class LocalPlatform;

// The entry naming the search service's host in ELASTICSEARCH_SECTION, beside ES_PORT and ES_EXTERNAL.
inline constexpr const char* ES_HOST = "es_host";
inline constexpr const char* ES_USER = "es_user";
inline constexpr const char* ES_PWD = "es_pwd";

// Stand-in for the search service.
class StandinSearchService : public Elasticsearch {
 public:
  explicit StandinSearchService(LocalPlatform& platform) : lp_(platform) {}

  // Checks the section's form (PlatformError): a mapping with a port; an
  // external service also names its host; credentials, when given, are a
  // non-empty user and password. There is no real service to ask.
  void validate_es_credentials(const Value& es_section) override;
  // The stand-in's credentials become the section's (none when it names
  // none). An absent section changes nothing.
  void restore_password_es(const Value& es_section) override;
  // The standalone configuration's search section points at this node: host
  // "localhost", LOCAL_ES_PORT, not external; its other entries stay. A
  // missing section is made. With `save` true the result is also written as
  // the node's current configuration (the handler passes false and writes it
  // itself).
  void point_localhost_es(const Value& current_config, Value& standalone_config, bool save) override;
  // Code 0 once the stand-in counted a reindex; code 1 and the reason when
  // the search service (ES_SERVICE) is not running.
  CommandResult reindex_elasticsearch() override;

 private:
  std::string state_file() const;
  Value read_state() const;
  void write_state(const Value& state) const;
  std::shared_ptr<spdlog::logger> logger();
  LocalPlatform& lp_;
};

// Stand-in for the monitoring product.
class StandinMonitoring : public Monitoring {
 public:
  explicit StandinMonitoring(LocalPlatform& platform) : lp_(platform) {}
  bool is_vistrel_installed() override;
  // Not installed: nothing happens (a debug line). Installed: vistrel/cluster.json
  // is rewritten from the current configuration and the node table when it can be read.
  void refresh_vistrel_config(std::optional<bool> refresh_primary = {}) override;

 private:
  std::shared_ptr<spdlog::logger> logger();
  LocalPlatform& lp_;
};

// Stand-in for the web tier's API cache: what LocalHost's clear_api_cache does.
class StandinApiCache {
 public:
  StandinApiCache(const Settings& settings, Logging& logging) : settings_(settings), logging_(logging) {}
  // Code 0 with how many responses were dropped; code 1 and why when the cache cannot be cleared.
  CommandResult clear();
  // Tries up to `retries` times (at least once), a second apart; the last result.
  CommandResult clear_with_retries(int retries);

  std::string cache_dir() const;

 private:
  const Settings& settings_;
  Logging& logging_;
};

}  // namespace ha::platform::local
