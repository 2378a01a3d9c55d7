// Where this node's database history leaves its primary's, told before a
// join rewinds or replaces it: the two servers' timelines, their timeline
// history files and, on one timeline number, the WAL itself.
//
// Two nodes promoted from the same primary both go to the next timeline
// number with histories of their own, so equal timeline numbers do not prove
// one history; the WAL at this node's last position must be the same bytes on
// the primary.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "utilities/ha/platform/local/postgres/pg_connection.h"

namespace ha::platform::local {

// A WAL location ("16/B374D848") as a number; nullopt for any other text.
std::optional<std::uint64_t> parse_lsn(const std::string& text);
std::string lsn_text(std::uint64_t lsn);
// The WAL file name of the segment holding `lsn` on `timeline`.
std::string wal_file_name(std::uint32_t timeline, std::uint64_t lsn, std::uint64_t segment_size);

struct Divergence {
  bool same_system = false;  // this node's database is a copy of the primary's
  bool was_primary = false;  // it was not a standby when it stopped
  std::uint32_t local_timeline = 0, primary_timeline = 0;
  std::uint64_t local_end = 0;  // this node's last known WAL position
  // Where this node's history left the primary's; nullopt when it did not
  // (the primary's history holds all of this node's) or when that is unknown.
  std::optional<std::uint64_t> fork;
  bool fork_known = true;
  // On one timeline number: the two histories are not the same.
  bool diverged_on_same_timeline = false;
  // On one timeline number: the primary no longer holds the WAL at this
  // node's last position, so this node cannot stream from where it is.
  bool primary_lacks_wal = false;
  std::string detail;  // why, for the log

  // Bytes of WAL this node has that the primary's history does not; nullopt when unknown.
  std::optional<std::uint64_t> diverged_bytes() const;
  // Whether a rewind or a base backup throws away writes of this node.
  bool discards_writes() const;
};

// `control` holds pg_controldata's "name: value" lines of this node's stopped
// server, `data_dir` its data directory; `primary` is connected to the primary.
Divergence assess_divergence(const std::map<std::string, std::string>& control, const std::string& data_dir,
                             PgConnection& primary);

// "1.5 MB", "312 bytes".
std::string human_bytes(std::uint64_t bytes);

}  // namespace ha::platform::local
