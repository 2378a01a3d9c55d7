// The node listing for the operator: a table, JSON, or a count.
#include <algorithm>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/console.h"
#include "utilities/ha/platform/local/postgres/node_table.h"

namespace ha::platform::local {

namespace {

// Records come from other nodes' databases: what they hold reaches the
// operator's terminal escaped. The JSON form escapes by itself.
std::string cell(const Value& v) { return is_absent(v) ? "" : shown_on_terminal(text_form(v)); }

// Works in two passes: the first finds the width of each column, the second writes the lines. Both
// measure and print the result of cell(), so the widths fit the escaped text; measuring the raw
// text could make the unsigned padding below wrap around.
std::string format_table(const Value& rows) {
  static const std::vector<std::pair<const char*, const char*>> columns = {
      {"nodeId", "Node Id"}, {"nodeName", "Node Name"}, {"status", "Status"}, {"role", "Role"}, {"comment", "Comment"}};
  std::vector<std::size_t> width;
  for (const auto& [key, title] : columns) {
    // The title sets the minimum width, so a column with empty cells still fits its heading.
    std::size_t w = std::string(title).size();
    for (const Value& r : rows) w = std::max(w, cell(get(r, key)).size());
    width.push_back(w);
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      // With a width of 9 ("Node Name"), the cell "db1" is followed by 9 - 3 + 2 = 8 spaces.
      if (i + 1 < cells.size()) out += std::string(width[i] - cells[i].size() + 2, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::vector<std::string> titles, rules;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    titles.emplace_back(columns[i].second);
    rules.emplace_back(width[i], '-');
  }
  std::string out = line(titles) + line(rules);
  for (const Value& r : rows) {
    std::vector<std::string> cells;
    for (const auto& [key, title] : columns) cells.push_back(cell(get(r, key)));
    out += line(cells);
  }
  out.pop_back();  // write_stdout adds the line end
  return out;
}

}  // namespace

Value PgNodeTable::get_node_list(bool is_active, bool is_primary, bool is_get_count, bool list_nodes_in_json_output) {
  Value rows = get_cluster_nodes(is_active, is_primary);
  // An absent result means the read failed, which get_cluster_nodes only logs; an empty list is a
  // valid answer and goes on.
  if (is_absent(rows)) throw DBAPIError("the node table of " + engine_.target().where() + " cannot be read");
  Console& console = ctx_.out();
  if (is_get_count) {
    Value count = {{"count", rows.size()}};
    console.write_stdout(list_nodes_in_json_output ? count.dump()
                                                   : "Number of cluster nodes: " + std::to_string(rows.size()));
    return count;
  }
  // JSON is chosen before the empty case, so a program reading the output gets [] and not a
  // sentence.
  if (list_nodes_in_json_output) {
    console.write_stdout(rows.dump(4));
  } else if (rows.empty()) {
    console.write_stdout("No cluster nodes found.");
  } else {
    console.write_stdout(format_table(rows));
  }
  return rows;
}

}  // namespace ha::platform::local
