// The stand-in API cache of the web tier (see standins.h).
#include <chrono>
#include <filesystem>
#include <thread>

#include "utilities/ha/platform/local/host/files.h"
#include "utilities/ha/platform/local/standins/standins.h"

namespace ha::platform::local {

std::string StandinApiCache::cache_dir() const { return settings_.STANDIN_STATE_DIR + "/api_cache"; }

CommandResult StandinApiCache::clear() {
  auto logger = logging_.get("ha.platform.standin.api_cache");
  const std::string dir = cache_dir();
  try {
    // Iterating over a missing folder would throw; making it first lets a cache that was never
    // used clear with 0 dropped.
    make_dirs(dir, 0700);
    std::size_t dropped = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::filesystem::remove_all(entry.path());
      // Counts top-level entries: a subfolder holding three files adds 1, not 3.
      ++dropped;
    }
    // The stamp lies beside the cache folder, not in it, so the next clear neither deletes nor
    // counts it.
    const std::string stamp = settings_.STANDIN_STATE_DIR + "/api_cache.json";
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    write_private_file(stamp, Value{{"cleared_at", now}, {"dropped", dropped}}.dump() + "\n");
    logger->info("Cleared the API cache (stand-in): {} cached responses dropped", dropped);
    return {0, "cleared " + std::to_string(dropped) + " cached API responses\n", ""};
  } catch (const std::exception& e) {
    // Entries removed before the failure stay removed, so a retry counts only what was left.
    logger->error("Cannot clear the API cache (stand-in): {}", e.what());
    return {1, "", std::string("cannot clear the API cache: ") + e.what()};
  }
}

CommandResult StandinApiCache::clear_with_retries(int retries) {
  CommandResult r = clear();
  // With retries = 3 there are at most three calls and two pauses; 0 or a negative value still
  // gives the one call above.
  for (int attempt = 1; r.code != 0 && attempt < retries; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    r = clear();
  }
  return r;
}

}  // namespace ha::platform::local
