// YAML files as Values: node configurations, saved details, settings.
//
// yaml-cpp does not resolve scalar types, so this module does, as the YAML 1.1
// loader the configuration format was made for:
//   - a null node is null; a quoted scalar is text;
//   - a plain scalar is a bool (true/false/yes/no/on/off in their three
//     spellings), a decimal or octal (leading 0) integer, a float when it
//     holds a ".", null (~, null, empty), and text otherwise;
//   - one document at most; a duplicated key keeps the last value in the first
//     position; a key that is not text is an error.
// Writing quotes every text that would read back as another type, writes
// floats in their text form and null as `null`.
#pragma once

#include <string>

#include "utilities/ha/platform/value.h"

namespace ha::platform::local {

// `source` names the text in error messages (a path). PlatformError on bad YAML.
Value parse_yaml(const std::string& text, const std::string& source);
std::string emit_yaml(const Value& value);

// Reads and parses a file; PlatformError naming the path when missing or bad.
Value read_yaml_file(const std::string& path);
// Writes owner-only and atomically (see write_private_file).
void write_yaml_file(const std::string& path, const Value& value);

// What a plain (unquoted) scalar of that text reads as.
Value resolve_plain_scalar(const std::string& text);

}  // namespace ha::platform::local
