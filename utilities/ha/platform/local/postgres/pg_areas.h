// The PostgreSQL areas of the local platform (engine, node table, slots,
// PostgreSQL) and their settings, taken from the platform's settings file.
#pragma once

#include "utilities/ha/platform/local/host/settings.h"
#include "utilities/ha/platform/local/postgres/node_table.h"
#include "utilities/ha/platform/local/postgres/pg_engine.h"
#include "utilities/ha/platform/local/postgres/pg_postgres.h"
#include "utilities/ha/platform/local/postgres/pg_settings.h"
#include "utilities/ha/platform/local/postgres/pg_slots.h"

namespace ha::platform::local {

PgSettings pg_settings_from(const Settings& settings);

}  // namespace ha::platform::local
