/*
 * Reads and rewrites PostgreSQL configuration text held in memory; no file is opened here. Reading
 * and changing share one line parser, so a line that conf_setting would match is also one that
 * change_conf_settings removes. Names are lower-cased on both sides before they are compared.
 * Changed values go at the end in quoted form, which the parser turns back into the same value.
 */
#include "utilities/ha/platform/local/postgres/pg_conf.h"

#include <cctype>
#include <sstream>
#include <vector>

namespace ha::platform::local {

namespace {

std::string lower_name(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// The setting a line makes: (name, value); nothing for blank lines, comments and lines it cannot read.
std::optional<std::pair<std::string, std::string>> parse_line(const std::string& line) {
  std::size_t i = 0, n = line.size();
  auto skip_blanks = [&] {
    while (i < n && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  };
  skip_blanks();
  std::size_t start = i;
  while (i < n && name_char(line[i])) ++i;
  // Lines rejected here are copied through unchanged by change_conf_settings, which drops only
  // lines whose name it could read.
  if (i == start) return std::nullopt;
  std::string name = lower_name(line.substr(start, i - start));
  skip_blanks();
  // The equals sign is optional: "port 5433" and "port = 5433" both give (port, 5433).
  if (i < n && line[i] == '=') ++i;
  skip_blanks();
  std::string value;
  if (i < n && line[i] == '\'') {
    ++i;
    bool closed = false;
    while (i < n) {
      char c = line[i++];
      if (c == '\\' && i < n) {
        char e = line[i++];
        switch (e) {
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case 'r':
            value += '\r';
            break;
          default:
            value += e;
        }
      } else if (c == '\'') {
        // Two quotes in a row stand for one and a lone quote ends the value, so 'it''s' reads as
        // it's.
        if (i < n && line[i] == '\'') {
          value += '\'';
          ++i;
        } else {
          closed = true;
          break;
        }
      } else {
        value += c;
      }
    }
    if (!closed) return std::nullopt;
  } else {
    while (i < n && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != '#') value += line[i++];
  }
  return std::make_pair(name, value);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::optional<std::string> conf_setting(const std::string& text, const std::string& name) {
  std::optional<std::string> found;
  std::string wanted = lower_name(name);
  for (const std::string& line : lines_of(text)) {
    auto setting = parse_line(line);
    // There is no early exit, because a later line overrides an earlier one.
    if (setting && setting->first == wanted) found = setting->second;
  }
  return found;
}

std::string change_conf_settings(const std::string& text,
                                 const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::optional<std::string>> wanted;
  for (const auto& [name, value] : changes) wanted[lower_name(name)] = value;
  std::string out;
  for (const std::string& line : lines_of(text)) {
    auto setting = parse_line(line);
    // This also covers names whose change has no value, so an absent value deletes the setting.
    if (setting && wanted.count(setting->first)) continue;
    // The newline is added even if the last line had none, so the appended settings start on a
    // line of their own.
    out += line + "\n";
  }
  for (const auto& [name, value] : changes) {
    if (value) out += name + " = " + quote_conf_value(*value) + "\n";
  }
  return out;
}

// A newline is written as backslash and n, because a raw one would split the setting over two
// lines.
std::string quote_conf_value(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "''";
    else if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "'";
}

// Here a quote takes a backslash instead of being doubled: a'b becomes 'a\'b'.
std::string quote_conninfo_value(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace ha::platform::local
