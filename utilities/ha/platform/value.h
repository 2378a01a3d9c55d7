// Dynamic values: configuration, records, rows, saved details and settings.
//
// Every dynamic value is a `Value` (an ordered JSON document). The helpers here
// give those values the semantics the HA operations rely on, which differ from
// nlohmann's own operators in several places:
//   - `truthy`   : absent, false, 0, and an empty text, list or mapping fail;
//   - `equals`   : true == 1, int against float compares exactly, "7" != 7,
//                  absent equals only absent, mappings ignore key order;
//   - `text_form`: "None", "True", "5", "5.0" for a float;
//   - `to_whole_number`: numbers truncate, texts must be strict decimals.
// Absence (null) is tested with `is_absent`, never with a truth test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ha::platform {

using Value = nlohmann::ordered_json;

// A key that a lookup requires is missing ("a missing section is an error").
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value has the wrong kind for what is done with it.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the right kind that cannot be converted (e.g. the text "5.0" to a whole number).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_absent(const Value& v);
bool truthy(const Value& v);
bool equals(const Value& a, const Value& b);
std::string text_form(const Value& v);
// The quoted form a value has inside a list or mapping's text form ('abc', not abc).
std::string repr(const Value& v);
std::int64_t to_whole_number(const Value& v);

// Lookups. `mapping` must be a mapping, otherwise TypeError (a lookup inside an
// absent section fails). `get` gives `fallback` only for a missing key: a key
// that is present with a null value gives null.
bool has_key(const Value& mapping, std::string_view key);
const Value* find(const Value& mapping, std::string_view key);
Value get(const Value& mapping, std::string_view key, const Value& fallback = nullptr);
// A required key: KeyError when missing.
const Value& at(const Value& mapping, std::string_view key);
Value& at(Value& mapping, std::string_view key);
// A mapping lookup that yields absent for a missing key, also on an absent
// mapping (the `(config.get(S) or {}).get(K)` shape some steps use).
Value get_or_absent(const Value& mapping_or_absent, std::string_view key);

// Positional formatting with "{}" or "{0}" placeholders; each value appears in
// its text form. Throws ValueError when the template and the values disagree.
std::string format_values(std::string_view tmpl, const std::vector<Value>& values);

template <class... Args>
std::string format_message(std::string_view tmpl, const Args&... args) {
  return format_values(tmpl, std::vector<Value>{Value(args)...});
}

// Number of positional fields a template holds ("{}" and "{N}"; "{{" escapes).
int count_fields(std::string_view tmpl);

// Lower-case form of a text (ASCII letters; answers are compared this way).
std::string lower(std::string_view s);

}  // namespace ha::platform
