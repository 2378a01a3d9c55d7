// One "node" of the platform tests: the PostgreSQL parts of the local platform
// bound to a test cluster, with a configuration the test can change.
#pragma once

#include <memory>
#include <string>

#include "tests/platform/postgres/pg_cluster.h"
#include "utilities/ha/platform/local/postgres/node_table.h"
#include "utilities/ha/platform/local/postgres/pg_engine.h"
#include "utilities/ha/platform/local/postgres/pg_postgres.h"
#include "utilities/ha/platform/local/postgres/pg_slots.h"

namespace ha::testing {

struct PgNode {
  PgNode(const PgCluster& cluster, const std::string& node_id)
      : config{{platform::POSTGRES_SECTION, cluster.pg_config()}} {
    consts.SELF_NODE_ID = node_id;
    ctx.settings = cluster.settings();
    ctx.consts = &consts;
    ctx.current_config = [this] { return config; };
    ctx.logger = console.logger;
    ctx.console = &console;
    engine = std::make_unique<platform::local::VQEngine>(ctx);
    table = std::make_unique<platform::local::PgNodeTable>(ctx, *engine);
    slots = std::make_unique<platform::local::PgSlots>(ctx);
    pg = std::make_unique<platform::local::LocalPostgres>(ctx, table.get());
  }

  Value& pg_config() { return config[platform::POSTGRES_SECTION]; }

  Value config;  // the node's current configuration (NodeConfig)
  platform::Constants consts;
  RecordingConsole console;
  platform::local::PgContext ctx;
  std::unique_ptr<platform::local::VQEngine> engine;
  std::unique_ptr<platform::local::PgNodeTable> table;
  std::unique_ptr<platform::local::PgSlots> slots;
  std::unique_ptr<platform::local::LocalPostgres> pg;
};

// Clusters shared by the tests of this process, started on first use and
// stopped when the process ends (the guardian covers every other end).
PgCluster& shared_cluster(const std::string& name, bool tcp = true);

// A superuser connection to a cluster's "das" database (at its admin host unless another is given).
platform::local::PgConnection admin(const PgCluster& cluster, const std::string& host = "");

}  // namespace ha::testing
