/*
 * Copies the platform-wide settings into the PgSettings object that the PostgreSQL code works
 * from, narrowing the numbers to int and replacing an unset port or a too small timeout on the
 * way.
 */
#include "utilities/ha/platform/local/postgres/pg_areas.h"

#include <algorithm>

namespace ha::platform::local {

PgSettings pg_settings_from(const Settings& s) {
  PgSettings pg;
  pg.bin_dir = s.PG_BIN_DIR;
  pg.data_dir = s.PG_DATA_DIR;
  pg.os_user = text_form(s.consts.PG_OS_USER);
  pg.db_user = s.PG_DB_USER;
  pg.database = s.PG_DATABASE;
  pg.local_host = s.PG_LOCAL_HOST;
  pg.default_port = static_cast<int>(to_whole_number(s.consts.DEFAULT_PORT_PG));
  // Zero or a negative number counts as not set: 0 gives default_port, 6432 stays 6432.
  // default_port must therefore be filled in first.
  pg.local_port = s.PG_LOCAL_PORT > 0 ? static_cast<int>(s.PG_LOCAL_PORT) : pg.default_port;
  // A setting of 0 or -5 becomes 1, so the timeout is never zero or negative.
  pg.connect_timeout = std::max(1, static_cast<int>(s.PG_CONNECT_TIMEOUT));
  pg.remote_connect_timeout = std::max(1, static_cast<int>(s.PG_REMOTE_CONNECT_TIMEOUT));
  pg.slot_wal_limit_mb = static_cast<int>(s.PG_SLOT_WAL_LIMIT_MB);
  pg.slot_warn_mb = static_cast<int>(s.PG_SLOT_WARN_MB);
  pg.server_timeout = std::max(1, static_cast<int>(s.PG_SERVER_TIMEOUT));
  pg.list_nodes_file = s.LIST_NODES_FILE;
  pg.join_backup_dir = s.JOIN_BACKUP_DIR;
  pg.join_flag_file = s.JOIN_FLAG_FILE;
  pg.node_config_file = s.consts.CONF_FILE;
  pg.discarded_data_dir = s.DISCARDED_DATA_DIR;
  pg.rejoin_sql_file = s.REJOIN_SQL_FILE;
  pg.primary_passfile = s.PG_PRIMARY_PASSFILE;
  pg.server_log = s.PG_LOG_FILE;
  pg.install_password_file = s.PG_INSTALL_PASSWORD_FILE;
  pg.mq_cert_dir = s.MQ_CERT_DIR;
  return pg;
}

}  // namespace ha::platform::local
