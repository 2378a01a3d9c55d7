// Reading and changing PostgreSQL configuration files (postgresql.conf,
// postgresql.auto.conf): "name = value" lines, "#" comments, values quoted with
// single quotes (a quote doubled or escaped with a backslash).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace ha::platform::local {

// The value of the last line that sets `name` (names compare without letter case), or nothing.
std::optional<std::string> conf_setting(const std::string& text, const std::string& name);

// `text` with every line setting one of the names removed, and the names that
// have a value appended as "name = 'value'" lines.
std::string change_conf_settings(const std::string& text,
                                 const std::map<std::string, std::optional<std::string>>& changes);

// 'value' with quotes and backslashes escaped.
std::string quote_conf_value(const std::string& value);

// A value for a libpq connection string: quoted, with quotes and backslashes escaped.
std::string quote_conninfo_value(const std::string& value);

}  // namespace ha::platform::local
