// The stand-in monitoring product (see standins.h).
#include <filesystem>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/files.h"
#include "utilities/ha/platform/local/local_platform.h"
#include "utilities/ha/platform/local/standins/standins.h"

namespace ha::platform::local {

std::shared_ptr<spdlog::logger> StandinMonitoring::logger() { return lp_.logging().get("ha.platform.standin.vistrel"); }

bool StandinMonitoring::is_vistrel_installed() {
  // The marker file is looked up at each call, so creating or deleting it takes effect without a
  // restart.
  return std::filesystem::exists(lp_.settings().STANDIN_STATE_DIR + "/vistrel/installed");
}

// Gathers everything before touching the disk: the configuration and the node list are read first,
// and the file is replaced at the end, so an exception while reading leaves the previous
// cluster.json in place.
void StandinMonitoring::refresh_vistrel_config(std::optional<bool> refresh_primary) {
  if (!is_vistrel_installed()) {
    logger()->debug("The monitoring product is not installed: nothing to refresh");
    return;
  }
  const Settings& s = lp_.settings();
  const Value config = lp_.conf().read_config_file();
  const Value mq = get_or_absent(config, MQ_SECTION);
  Value primary = get_or_absent(mq, MQ_HOST_PRIMARY);
  if (is_absent(primary)) primary = get_or_absent(mq, MQ_HOST);  // a standalone node or the primary itself
  // Stays null in the written document when the node list cannot be read, which keeps "unknown"
  // apart from an empty list. Only PlatformError is tolerated here; other exceptions end the
  // refresh.
  Value nodes = nullptr;
  try {
    nodes = lp_.node().get_cluster_nodes();
  } catch (const PlatformError& e) {
    logger()->debug("The monitoring configuration goes without the node list: {}", e.what());
  }
  // refresh_primary is merely recorded and changes nothing else; an unset value is written as
  // null, distinct from false.
  Value doc{{"refreshed_at", lp_.host().get_ha_format_timestamp()},
            {"node_id", s.consts.SELF_NODE_ID},
            {"primary", primary},
            {"nodes", nodes},
            {"refresh_primary", refresh_primary ? Value(*refresh_primary) : Value()}};
  const std::string dir = s.STANDIN_STATE_DIR + "/vistrel";
  make_dirs(dir, 0700);
  write_private_file(dir + "/cluster.json", doc.dump(2) + "\n");
  logger()->info("Refreshed the monitoring configuration (stand-in) for the primary {}", text_form(primary));
}

}  // namespace ha::platform::local
