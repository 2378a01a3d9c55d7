/*
 * Judges whether this node's WAL is still part of the primary's history, from pg_controldata
 * values, timeline history files and raw WAL bytes. assess_divergence fills a Divergence in a
 * fixed order: system identifier, timelines and their histories, and the WAL bytes only when
 * timeline and history agree. compare_wal_at_end relies on local_end, local_timeline and
 * was_primary being set by then. WAL that cannot be read ends up in the flags and detail, not in
 * an exception, and the Divergence methods turn those fields into the answer.
 */
#include "utilities/ha/platform/local/postgres/pg_history.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/postgres/pg_files.h"

namespace ha::platform::local {

namespace {

// The WAL compared before this node's last position: enough records to tell
// two histories apart, little enough to read in one query.
constexpr std::uint64_t kComparedBytes = 8192;
constexpr std::uint64_t kWalPage = 8192;
constexpr std::uint64_t kRecordHeader = 24;

using History = std::vector<std::pair<std::uint32_t, std::uint64_t>>;  // timeline, where it ended

// The lines "<timeline> <switch location> <reason>" of a timeline history file.
History parse_history(const std::string& text) {
  History out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tli, lsn;
    // Drops blank lines and comments. The file's order is kept, oldest parent first, so the last
    // entry tells where the file's own timeline began: timeline 3's file ends with the entry of
    // timeline 2.
    if (!(words >> tli >> lsn) || tli.empty() || tli[0] == '#') continue;
    auto at = parse_lsn(lsn);
    if (!at) continue;
    out.emplace_back(static_cast<std::uint32_t>(std::strtoul(tli.c_str(), nullptr, 10)), *at);
  }
  return out;
}

std::string history_file_name(std::uint32_t timeline) {
  char name[32];
  std::snprintf(name, sizeof name, "%08X.history", timeline);
  return name;
}

std::optional<std::uint64_t> switch_of(const History& history, std::uint32_t timeline) {
  for (const auto& [tli, at] : history)
    if (tli == timeline) return at;
  return std::nullopt;
}

// Where the last timeline of a history began (the switch out of its parent).
std::optional<std::uint64_t> begin_of_last(const History& history) {
  if (history.empty()) return std::nullopt;
  return history.back().second;
}

// Lower case, as PostgreSQL's encode(..., 'hex') gives it, since the two are compared as text.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// All or nothing: a file that ends inside the range gives nullopt, not a shorter string that would
// look like differing WAL.
std::optional<std::string> read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(in.gcount()) != length) return std::nullopt;
  return bytes;
}

std::string field(const std::map<std::string, std::string>& control, const std::string& name) {
  auto it = control.find(name);
  return it == control.end() ? "" : it->second;
}

// Compares the WAL just before this node's last position with the primary's
// WAL file of the same timeline and segment.
void compare_wal_at_end(Divergence& d, const std::map<std::string, std::string>& control, const std::string& data_dir,
                        PgConnection& primary) {
  const std::uint64_t segment = std::strtoull(field(control, "Bytes per WAL segment").c_str(), nullptr, 10);
  // Unknown counts as diverged: on a copy of the primary's database the flag makes discards_writes
  // answer true.
  if (segment == 0 || d.local_end == 0) {
    d.diverged_on_same_timeline = true;
    d.fork_known = false;
    d.detail = "this node's last WAL position cannot be read";
    return;
  }
  // The bytes before the last position lie in the segment of its last byte
  // (a position at a segment's start ends the segment before).
  const std::uint64_t last = d.local_end - 1;
  // With 16 MB segments and local_end 0/3000000, `last` is 0/2FFFFFF, the segment starts at
  // 0/2000000 and the comparison at 0/2FFE000. With local_end 0/2000100 it is cut to start at
  // 0/2000000, so one file is enough.
  const std::uint64_t segment_start = last - last % segment;
  const std::uint64_t from = std::max(segment_start, d.local_end > kComparedBytes ? d.local_end - kComparedBytes : 0);
  std::uint64_t to = d.local_end;
  // A primary stopped cleanly ends with its shutdown checkpoint: its header,
  // which carries the record's checksum, is compared too when it lies on the same page.
  const std::uint64_t on_page = d.local_end % kWalPage;
  // At a page's start a page header would come first, and a record header can continue on the next
  // page, so both cases are left out. Offset 40 extends to 64; offset 8180 would need 8204 and
  // does not. Staying on the page also keeps the read inside the segment.
  if (d.was_primary && on_page != 0 && on_page + kRecordHeader <= kWalPage) to += kRecordHeader;
  const std::string name = wal_file_name(d.local_timeline, last, segment);
  Value theirs;
  try {
    // The last argument makes a missing file NULL instead of an error, which keeps a recycled WAL
    // file apart from a refused read.
    theirs = primary.scalar(
        "SELECT encode(pg_read_binary_file($1, $2, $3, true), 'hex')",
        {"pg_wal/" + name, static_cast<std::int64_t>(from - segment_start), static_cast<std::int64_t>(to - from)});
  } catch (const DBAPIError& e) {
    // Not allowed to read it (no superuser): the histories cannot be told alike.
    d.diverged_on_same_timeline = true;
    d.fork_known = false;
    d.detail = std::string("the primary's WAL cannot be read: ") + e.what();
    return;
  }
  if (!theirs.is_string()) {
    d.primary_lacks_wal = true;
    d.detail = "the primary no longer holds the WAL file " + name + " this node would stream from";
    return;
  }
  const auto ours = read_range(data_dir + "/pg_wal/" + name, from - segment_start, to - from);
  if (!ours) {
    d.diverged_on_same_timeline = true;
    d.fork_known = false;
    d.detail = "this node's own WAL file " + name + " cannot be read";
    return;
  }
  if (hex(*ours) != theirs.get<std::string>()) {
    d.diverged_on_same_timeline = true;
    d.fork_known = false;  // somewhere on this timeline, at most since it began
    d.detail = "the WAL before " + lsn_text(d.local_end) + " on timeline " + std::to_string(d.local_timeline) +
               " differs from the primary's";
  }
}

}  // namespace

std::optional<std::uint64_t> parse_lsn(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= text.size()) return std::nullopt;
  auto hex_part = [](const std::string& s) -> std::optional<std::uint64_t> {
    // Checked first because strtoull would also take signs, blanks and 0x. At most 8 digits fit 32
    // bits, so the halves cannot overlap: 1/2000000 becomes 0x102000000.
    if (s.empty() || s.size() > 8 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return std::nullopt;
    return std::strtoull(s.c_str(), nullptr, 16);
  };
  auto hi = hex_part(text.substr(0, slash)), lo = hex_part(text.substr(slash + 1));
  if (!hi || !lo) return std::nullopt;
  return (*hi << 32) | *lo;
}

std::string lsn_text(std::uint64_t lsn) {
  char text[32];
  std::snprintf(text, sizeof text, "%X/%X", static_cast<unsigned>(lsn >> 32), static_cast<unsigned>(lsn));
  return text;
}

// `segment_size` must not be zero. With 16 MB segments per_id is 256, so 1/2000000 is segment 258
// and timeline 1 gives 000000010000000100000002.
std::string wal_file_name(std::uint32_t timeline, std::uint64_t lsn, std::uint64_t segment_size) {
  const std::uint64_t segno = lsn / segment_size, per_id = 0x100000000ull / segment_size;
  char name[32];
  std::snprintf(name, sizeof name, "%08X%08X%08X", timeline, static_cast<unsigned>(segno / per_id),
                static_cast<unsigned>(segno % per_id));
  return name;
}

// A fork at 0/3000000 and local_end 0/3000100 give 256; a node that stopped before the fork gives
// 0. `fork` is looked at before fork_known, so an estimate counts even when the exact point is
// unknown.
std::optional<std::uint64_t> Divergence::diverged_bytes() const {
  if (fork) return local_end > *fork ? local_end - *fork : 0;
  if (fork_known) return 0;
  return std::nullopt;
}

// A database of another system answers false, so same_system has to be looked at as well. When the
// amount is unknown, a former primary is taken to have writes of its own and a standby is not.
bool Divergence::discards_writes() const {
  if (!same_system) return false;
  if (diverged_on_same_timeline) return true;
  auto bytes = diverged_bytes();
  return bytes ? *bytes > 0 : was_primary;
}

Divergence assess_divergence(const std::map<std::string, std::string>& control, const std::string& data_dir,
                             PgConnection& primary) {
  Divergence d;
  // pg_current_wal_lsn fails on a server in recovery, so `primary` must not be a standby. The
  // timeline is the first 8 hex digits of its WAL file name.
  const Value facts = primary.query(
      "SELECT s.system_identifier::text AS system, pg_current_wal_lsn()::text AS lsn,"
      " ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::bigint AS timeline"
      " FROM pg_control_system() s")[0];
  d.same_system = field(control, "Database system identifier") == facts["system"].get<std::string>();
  const std::string state = field(control, "Database cluster state");
  // Any other state, a missing one too, counts as a primary.
  d.was_primary = state != "shut down in recovery" && state != "in archive recovery";
  d.local_timeline =
      static_cast<std::uint32_t>(std::strtoul(field(control, "Latest checkpoint's TimeLineID").c_str(), nullptr, 10));
  d.primary_timeline = static_cast<std::uint32_t>(facts["timeline"].get<std::int64_t>());
  // A standby may have replayed past its last checkpoint, so the later position counts. Without
  // either it is 0, which compare_wal_at_end reports as unreadable.
  d.local_end = std::max(parse_lsn(field(control, "Latest checkpoint location")).value_or(0),
                         parse_lsn(field(control, "Minimum recovery ending location")).value_or(0));
  if (!d.same_system) {
    d.fork_known = false;
    d.detail = "this node's database is not a copy of the primary's";
    return d;
  }

  History ours, theirs;
  if (d.local_timeline > 1) {
    auto text = read_file_if_exists(data_dir + "/pg_wal/" + history_file_name(d.local_timeline));
    if (text) ours = parse_history(*text);
  }
  if (d.primary_timeline > 1) {
    try {
      const Value text = primary.scalar("SELECT pg_read_file($1, 0, 1048576, true)",
                                        {"pg_wal/" + history_file_name(d.primary_timeline)});
      if (text.is_string()) theirs = parse_history(text.get<std::string>());
    } catch (const DBAPIError& e) {
      // `theirs` stays empty, so on equal timelines the histories count as different unless `ours`
      // is empty too.
      d.detail = std::string("the primary's timeline history cannot be read: ") + e.what();
    }
  }

  if (d.local_timeline == d.primary_timeline) {
    if (d.local_timeline > 1 && ours != theirs) {
      d.diverged_on_same_timeline = true;
      auto a = begin_of_last(ours), b = begin_of_last(theirs);
      if (a && b) {
        // The earlier beginning, as from there on one of the two was already on its new timeline:
        // 0/5000000 and 0/5000100 give 0/5000000.
        d.fork = std::min(*a, *b);
      } else {
        d.fork_known = false;
      }
      if (d.detail.empty())
        d.detail = "both servers are on timeline " + std::to_string(d.local_timeline) + " with different histories";
      return d;
    }
    compare_wal_at_end(d, control, data_dir, primary);
    // The bytes tell that the histories differ, not where, so the timeline's beginning is used and
    // diverged_bytes becomes an upper limit.
    if (d.diverged_on_same_timeline && d.local_timeline > 1) d.fork = begin_of_last(ours);
    return d;
  }
  // On different timelines, the one with the higher number holds the switch out of the other's.
  const History& higher = d.local_timeline < d.primary_timeline ? theirs : ours;
  // Local timeline 2 against primary 3 with the entry "2 0/5000000": a node that ended at
  // 0/4FFFF00 has 0 diverged bytes, one at 0/5000100 has 256.
  d.fork = switch_of(higher, std::min(d.local_timeline, d.primary_timeline));
  if (!d.fork) {
    d.fork_known = false;
    if (d.detail.empty())
      d.detail = "timeline " + std::to_string(std::min(d.local_timeline, d.primary_timeline)) +
                 " is not in the history of timeline " + std::to_string(std::max(d.local_timeline, d.primary_timeline));
  }
  return d;
}

std::string human_bytes(std::uint64_t bytes) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // 1536 gives 1.5 KB; TB is the last unit, so larger values keep growing in it.
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  std::ostringstream out;
  out.precision(u == 0 ? 0 : 1);
  out << std::fixed << v << " " << units[u];
  return out.str();
}

}  // namespace ha::platform::local
