#include "utilities/ha/platform/value.h"

#include <cmath>

#include <fmt/args.h>
#include <fmt/format.h>

namespace ha::platform {

namespace {

using Kind = Value::value_t;

// A numeric value brought to one of three exact forms. nlohmann keeps parsed
// non-negative integers as unsigned, so unsigned values that fit are signed here.
struct Num {
  enum { Int, Uint, Float } kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

bool is_numeric(const Value& v) { return v.is_boolean() || v.is_number(); }

Num to_num(const Value& v) {
  if (v.is_boolean()) return {Num::Int, v.get<bool>() ? 1 : 0};
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return {Num::Int, static_cast<std::int64_t>(u)};
    return {Num::Uint, 0, u};
  }
  if (v.is_number_integer()) return {Num::Int, v.get<std::int64_t>()};
  return {Num::Float, 0, 0, v.get<double>()};
}

bool int_equals_double(std::int64_t i, double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(d) == i;
}

bool uint_equals_double(std::uint64_t u, double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  if (d < 0 || d >= 18446744073709551616.0) return false;
  return static_cast<std::uint64_t>(d) == u;
}

bool numbers_equal(const Num& a, const Num& b) {
  if (a.kind == Num::Int && b.kind == Num::Int) return a.i == b.i;
  if (a.kind == Num::Uint && b.kind == Num::Uint) return a.u == b.u;
  if (a.kind == Num::Float && b.kind == Num::Float) return a.f == b.f;
  if (a.kind == Num::Float) return numbers_equal(b, a);
  // a is Int or Uint, b differs in kind
  if (a.kind == Num::Int && b.kind == Num::Uint) return false;  // Uint only holds values above int64
  if (a.kind == Num::Uint && b.kind == Num::Int) return false;
  if (a.kind == Num::Int) return int_equals_double(a.i, b.f);
  return uint_equals_double(a.u, b.f);
}

std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Renders a value in its text form when used as a formatting argument.
struct TextArg {
  std::string text;
};

}  // namespace
}  // namespace ha::platform

template <>
struct fmt::formatter<ha::platform::TextArg> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const ha::platform::TextArg& a, Ctx& ctx) const {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(a.text), ctx);
  }
};

namespace ha::platform {

bool is_absent(const Value& v) { return v.is_null() || v.is_discarded(); }

bool truthy(const Value& v) {
  switch (v.type()) {
    case Kind::null:
    case Kind::discarded:
      return false;
    case Kind::boolean:
      return v.get<bool>();
    case Kind::number_integer:
      return v.get<std::int64_t>() != 0;
    case Kind::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Kind::number_float:
      return v.get<double>() != 0.0;
    case Kind::string:
      return !v.get_ref<const std::string&>().empty();
    case Kind::array:
    case Kind::object:
    case Kind::binary:
      return !v.empty();
  }
  return false;
}

bool equals(const Value& a, const Value& b) {
  if (is_absent(a) || is_absent(b)) return is_absent(a) && is_absent(b);
  if (is_numeric(a) && is_numeric(b)) return numbers_equal(to_num(a), to_num(b));
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equals(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !equals(it.value(), *other)) return false;
    }
    return true;
  }
  return false;
}

std::string repr(const Value& v) {
  if (!v.is_string()) return text_form(v);
  const auto& s = v.get_ref<const std::string&>();
  char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == quote) out += '\\';
        out += c;
    }
  }
  out += quote;
  return out;
}

std::string text_form(const Value& v) {
  switch (v.type()) {
    case Kind::null:
    case Kind::discarded:
      return "None";
    case Kind::boolean:
      return v.get<bool>() ? "True" : "False";
    case Kind::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Kind::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Kind::number_float:
      return float_text(v.get<double>());
    case Kind::string:
      return v.get<std::string>();
    case Kind::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += repr(e);
      }
      return out + "]";
    }
    case Kind::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += repr(Value(it.key())) + ": " + repr(it.value());
      }
      return out + "}";
    }
    case Kind::binary:
      return "<binary>";
  }
  return "";
}

std::int64_t to_whole_number(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw ValueError("whole number out of range: " + text_form(v));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) throw ValueError("cannot convert " + text_form(v) + " to a whole number");
    double t = std::trunc(d);
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
      throw ValueError("whole number out of range: " + text_form(v));
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    std::size_t i = b;
    bool negative = false;
    if (i < e && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == e) throw ValueError("invalid whole number: '" + s + "'");
    std::uint64_t acc = 0;
    const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (; i < e; ++i) {
      if (s[i] < '0' || s[i] > '9') throw ValueError("invalid whole number: '" + s + "'");
      unsigned digit = static_cast<unsigned>(s[i] - '0');
      if (acc > (limit - digit) / 10) throw ValueError("whole number out of range: '" + s + "'");
      acc = acc * 10 + digit;
    }
    if (negative) return acc == 9223372036854775808ULL ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(acc);
    return static_cast<std::int64_t>(acc);
  }
  throw ValueError("cannot convert " + text_form(v) + " to a whole number");
}

namespace {
const Value& require_mapping(const Value& mapping, std::string_view key) {
  if (!mapping.is_object())
    // Names only the kind: the value may be part of a configuration that holds secrets.
    throw TypeError("cannot look up '" + std::string(key) + "' in " +
                    (is_absent(mapping) ? std::string("an absent value") : std::string("a ") + mapping.type_name()) +
                    ": not a mapping");
  return mapping;
}
}  // namespace

bool has_key(const Value& mapping, std::string_view key) {
  return require_mapping(mapping, key).contains(key);
}

const Value* find(const Value& mapping, std::string_view key) {
  const auto& m = require_mapping(mapping, key);
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

Value get(const Value& mapping, std::string_view key, const Value& fallback) {
  const Value* v = find(mapping, key);
  return v ? *v : fallback;
}

const Value& at(const Value& mapping, std::string_view key) {
  const Value* v = find(mapping, key);
  if (!v) throw KeyError("missing key '" + std::string(key) + "'");
  return *v;
}

Value& at(Value& mapping, std::string_view key) {
  return const_cast<Value&>(at(static_cast<const Value&>(mapping), key));
}

Value get_or_absent(const Value& mapping_or_absent, std::string_view key) {
  if (is_absent(mapping_or_absent)) return nullptr;
  return get(mapping_or_absent, key);
}

std::string format_values(std::string_view tmpl, const std::vector<Value>& values) {
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  for (const auto& v : values) store.push_back(TextArg{text_form(v)});
  try {
    return fmt::vformat(fmt::string_view(tmpl.data(), tmpl.size()), store);
  } catch (const fmt::format_error& e) {
    throw ValueError("cannot format '" + std::string(tmpl) + "' with " + std::to_string(values.size()) +
                     " value(s): " + e.what());
  }
}

int count_fields(std::string_view t) {
  int automatic = 0, highest = -1;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '{') {
      if (i + 1 < t.size() && t[i + 1] == '{') { ++i; continue; }
      std::size_t close = t.find('}', i);
      if (close == std::string_view::npos) return -1;
      auto inner = t.substr(i + 1, close - i - 1);
      auto colon = inner.find(':');
      auto id = inner.substr(0, colon);
      if (id.empty()) {
        ++automatic;
      } else {
        int n = 0;
        for (char c : id) {
          if (c < '0' || c > '9') return -1;
          n = n * 10 + (c - '0');
        }
        highest = std::max(highest, n);
      }
      i = close;
    } else if (t[i] == '}') {
      if (i + 1 < t.size() && t[i + 1] == '}') ++i;
    }
  }
  return std::max(automatic, highest + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace ha::platform
