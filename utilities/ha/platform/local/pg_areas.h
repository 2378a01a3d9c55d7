// The PostgreSQL areas of the local platform (engine, node table, slots,
// PostgreSQL) and their settings, taken from the platform's settings file.
#pragma once

#include "utilities/ha/platform/local/node_table.h"
#include "utilities/ha/platform/local/pg_engine.h"
#include "utilities/ha/platform/local/pg_postgres.h"
#include "utilities/ha/platform/local/pg_settings.h"
#include "utilities/ha/platform/local/pg_slots.h"
#include "utilities/ha/platform/local/settings.h"

namespace ha::platform::local {

PgSettings pg_settings_from(const Settings& settings);

}  // namespace ha::platform::local
