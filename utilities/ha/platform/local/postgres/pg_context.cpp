/*
 * Gives the PostgreSQL code its node id, current configuration section, log and console; all but
 * the console have a fallback when nothing is bound.
 */
#include <spdlog/sinks/null_sink.h>

#include <mutex>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/postgres/pg_settings.h"

namespace ha::platform::local {

Value PgContext::self_node_id() const { return consts != nullptr ? consts->SELF_NODE_ID : Value(nullptr); }

Value PgContext::current_pg_config() const {
  if (!current_config) return nullptr;
  Value config = current_config();
  return get_or_absent(config, POSTGRES_SECTION);
}

spdlog::logger& PgContext::log() const {
  static auto quiet = std::make_shared<spdlog::logger>("pg", std::make_shared<spdlog::sinks::null_sink_mt>());
  // The logger is fetched on first use and kept. The second test, under the lock, stops a thread
  // that waited from fetching it again.
  if (!logger && get_logger) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (!logger) logger = get_logger();
  }
  return logger ? *logger : *quiet;
}

Console& PgContext::out() const {
  if (console == nullptr) throw PlatformError("no console is bound to the PostgreSQL platform");
  return *console;
}

}  // namespace ha::platform::local
