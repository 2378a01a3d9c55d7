/*
 * Turns YAML text into Value trees and Value trees back into YAML text. On reading, yaml-cpp
 * builds a graph of nodes, Converter walks it within fixed limits, and resolve_plain_scalar gives
 * each unquoted scalar its type. On writing, emit walks the Value and asks needs_quotes, which
 * uses the same resolver, so a change to the word lists or patterns alters both directions
 * together. Syntax errors from yaml-cpp are rethrown as PlatformError with the name of the source.
 */
#include "utilities/ha/platform/local/host/yaml.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>
#include <vector>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/files.h"

namespace ha::platform::local {

namespace {

// Spellings are compared exactly, so "tRUE" stays text.
const std::set<std::string>& true_words() {
  static const std::set<std::string> w{"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  return w;
}
const std::set<std::string>& false_words() {
  static const std::set<std::string> w{"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  return w;
}
// The empty text counts as null, which is why needs_quotes has an empty string written in quotes.
const std::set<std::string>& null_words() {
  static const std::set<std::string> w{"", "~", "null", "Null", "NULL"};
  return w;
}

// A leading 0 is taken only when it is the sole digit: "1_000" matches here, while "010" is left
// to octal_re.
const std::regex& decimal_re() {
  static const std::regex r("[-+]?(0|[1-9][0-9_]*)");
  return r;
}
// "010" matches and reads as 8. "089" matches neither integer pattern and stays text.
const std::regex& octal_re() {
  static const std::regex r("[-+]?0[0-7_]+");
  return r;
}
// Both the "." and the sign of an exponent are required: "1.5e+3" is a float, but "1e5" and
// "1.5e3" are text.
const std::regex& float_re() {
  static const std::regex r(
      "[-+]?[0-9][0-9_]*\\.[0-9_]*([eE][-+][0-9]+)?"
      "|\\.[0-9][0-9_]*([eE][-+][0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)"
      "|\\.(nan|NaN|NAN)");
  return r;
}
// Forms other YAML 1.1 readers take for numbers or booleans; texts like these
// are quoted on writing even though this reader keeps them as text.
const std::regex& other_reader_re() {
  // For example 0x1F, 12:30, 1e5 and y are text to resolve_plain_scalar, yet match here.
  static const std::regex r(
      "[-+]?0b[01_]+|[-+]?0x[0-9a-fA-F_]+|[-+]?\\.?[0-9][0-9_.:]*([eE][-+]?[0-9]+)?"
      "|[yYnN]|=|<<|[-+]?\\.?(inf|Inf|INF)|\\.?(nan|NaN|NAN)");
  return r;
}

std::string without_underscores(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

// Expects text that decimal_re or octal_re has accepted. The sign is taken off first and the
// magnitude read unsigned, so both ends of the range can be checked: "-017" has the octal
// magnitude 15 and gives -15.
Value parse_integer(const std::string& text) {
  std::string digits = without_underscores(text);
  bool negative = false;
  std::size_t pos = 0;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    pos = 1;
  }
  int base = 10;
  // The length test keeps a lone "0" in base 10.
  if (digits.size() - pos > 1 && digits[pos] == '0') base = 8;
  unsigned long long magnitude = 0;
  const char* first = digits.data() + pos;
  const char* last = digits.data() + digits.size();
  auto [end, ec] = std::from_chars(first, last, magnitude, base);
  if (ec != std::errc() || end != last) throw PlatformError("integer out of range: " + text);
  if (!negative) {
    // The signed type is preferred; only magnitudes above 9223372036854775807 become unsigned
    // values.
    if (magnitude <= static_cast<unsigned long long>(INT64_MAX)) return Value(static_cast<std::int64_t>(magnitude));
    return Value(static_cast<std::uint64_t>(magnitude));
  }
  if (magnitude > static_cast<unsigned long long>(INT64_MAX) + 1ULL)
    throw PlatformError("integer out of range: " + text);
  // The subtraction is done unsigned because the magnitude may be 2^63, which has no positive
  // int64 counterpart. It wraps modulo 2^64: a magnitude of 5 becomes 2^64 - 5, which the cast
  // turns into -5.
  return Value(static_cast<std::int64_t>(0 - magnitude));
}

// The named forms are handled before strtod, which does not know them with a leading "." and would
// return 0. A number too large for a double becomes an infinity without an error.
Value parse_float(const std::string& text) {
  std::string t = without_underscores(text);
  std::string lowered = lower(t);
  if (lowered == ".nan") return Value(std::nan(""));
  if (lowered == ".inf" || lowered == "+.inf") return Value(HUGE_VAL);
  if (lowered == "-.inf") return Value(-HUGE_VAL);
  return Value(std::strtod(t.c_str(), nullptr));
}

std::string float_yaml(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = text_form(Value(d));
  // An exponent form without "." (1e+20) would read back as text.
  auto e = s.find_first_of("eE");
  // 1e+20 becomes 1.0e+20, which float_re accepts; 1.5e+20 already has its "." and is left alone.
  if (s.find('.') == std::string::npos && e != std::string::npos) s.insert(e, ".0");
  return s;
}

bool needs_quotes(const std::string& s) {
  if (!resolve_plain_scalar(s).is_string()) return true;
  return std::regex_match(s, other_reader_re());
}

// yaml-cpp shares an aliased node instead of copying it, so a short text can
// name a graph that loops back on itself or expands to millions of values.
// Converting it into a tree is bounded: no node may contain itself, nesting
// stops at kMaxDepth, and the values made may not exceed what the text could
// hold without aliases (at most about one value per byte) by more than
// kMaxExtraValues.
constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxExtraValues = 100000;

// Made for one document: values_ keeps counting for the life of the object. source_ is a
// reference, so the string must outlive the converter.
class Converter {
 public:
  // A text of 500 bytes may make up to 101000 values.
  Converter(const std::string& source, std::size_t text_size)
      : source_(source), max_values_(kMaxExtraValues + 2 * text_size) {}

  Value convert(const YAML::Node& node) {
    // Counted on every visit, so a node reached through three aliases counts again each time,
    // along with its contents. Keys go straight to scalar() and are not counted.
    if (++values_ > max_values_)
      fail("its aliases expand to more than " + std::to_string(max_values_) + " values", node.Mark());
    switch (node.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined:
        return nullptr;
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence: {
        Nested inside(*this, node);
        Value list = Value::array();
        for (const auto& item : node) list.push_back(convert(item));
        return list;
      }
      case YAML::NodeType::Map: {
        Nested inside(*this, node);
        Value mapping = Value::object();
        for (auto it = node.begin(); it != node.end(); ++it) {
          // Keys follow the same typing rules as values: an unquoted on: or 1: is refused, while
          // "on": in quotes is accepted. A key that is a list or mapping becomes null here and
          // fails the next test.
          Value key = it->first.IsScalar() ? scalar(it->first) : Value(nullptr);
          if (!key.is_string() || !it->first.IsScalar()) fail("a key that is not text", it->first.Mark());
          // Assigning keeps a duplicated key in its first position with the last value.
          mapping[key.get<std::string>()] = convert(it->second);
        }
        return mapping;
      }
    }
    return nullptr;
  }

 private:
  Value scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    // yaml-cpp marks a quoted scalar without a tag as "!" and a plain one as "?", so quoted text
    // is returned before any typing.
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
    Value plain = resolve_plain_scalar(text);
    if (tag == "?" || tag.empty()) return plain;
    // A tag checks the resolved type and does not convert: !!int 5 passes, !!int abc fails.
    auto want = [&](bool ok) {
      if (!ok) fail("a value that does not match its tag " + tag, node.Mark());
      return plain;
    };
    if (tag == "tag:yaml.org,2002:int") return want(plain.is_number_integer() || plain.is_number_unsigned());
    if (tag == "tag:yaml.org,2002:float") {
      // The one tag that converts: !!float 3 gives 3.0.
      if (plain.is_number()) return Value(plain.get<double>());
      return want(false);
    }
    if (tag == "tag:yaml.org,2002:bool") return want(plain.is_boolean());
    if (tag == "tag:yaml.org,2002:null") return want(plain.is_null());
    fail("an unsupported tag " + tag, node.Mark());
  }

  [[noreturn]] void fail(const std::string& what, const YAML::Mark& mark) {
    // yaml-cpp counts lines from 0.
    std::string where = mark.is_null() ? "" : " at line " + std::to_string(mark.line + 1);
    throw PlatformError("bad YAML in " + source_ + ": " + what + where);
  }

  // A collection being converted, for as long as its items are.
  class Nested {
   public:
    // open_ holds just the collections around the current node, so an anchor used twice side by
    // side passes and only one that contains itself is refused. The push comes last: if a check
    // throws, the destructor does not run and there is nothing to pop.
    Nested(Converter& c, const YAML::Node& node) : c_(c) {
      for (const auto& outer : c_.open_)
        if (outer.is(node)) c_.fail("an alias that refers to itself", node.Mark());
      if (c_.open_.size() >= kMaxDepth)
        c_.fail("more than " + std::to_string(kMaxDepth) + " levels of nesting", node.Mark());
      c_.open_.push_back(node);
    }
    ~Nested() { c_.open_.pop_back(); }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

   private:
    Converter& c_;
  };

  const std::string& source_;
  const std::size_t max_values_;
  std::size_t values_ = 0;
  std::vector<YAML::Node> open_;
};

void emit(YAML::Emitter& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out << YAML::Null;
      break;
    case Value::value_t::boolean:
      out << v.get<bool>();
      break;
    case Value::value_t::number_integer:
      out << v.get<std::int64_t>();
      break;
    case Value::value_t::number_unsigned:
      out << v.get<std::uint64_t>();
      break;
    case Value::value_t::number_float:
      out << float_yaml(v.get<double>());
      break;
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The manipulator applies to the next scalar only, so it is sent anew for each text that
      // needs it.
      if (needs_quotes(s)) out << YAML::DoubleQuoted;
      out << s;
      break;
    }
    case Value::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : v) emit(out, item);
      out << YAML::EndSeq;
      break;
    case Value::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [key, item] : v.items()) {
        out << YAML::Key;
        // Without quotes a key such as "on" would read back as a boolean and be refused by
        // convert.
        if (needs_quotes(key)) out << YAML::DoubleQuoted;
        out << key << YAML::Value;
        emit(out, item);
      }
      out << YAML::EndMap;
      break;
    case Value::value_t::binary:
      throw PlatformError("binary values cannot be written as YAML");
  }
}

}  // namespace

Value resolve_plain_scalar(const std::string& text) {
  if (null_words().count(text)) return nullptr;
  if (true_words().count(text)) return true;
  if (false_words().count(text)) return false;
  if (std::regex_match(text, decimal_re()) || std::regex_match(text, octal_re())) return parse_integer(text);
  if (std::regex_match(text, float_re())) return parse_float(text);
  return text;
}

Value parse_yaml(const std::string& text, const std::string& source) {
  std::vector<YAML::Node> docs;
  try {
    // LoadAll, not Load, so that a second document is noticed instead of ignored. Empty text
    // yields no document and reads as null.
    docs = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    throw PlatformError("bad YAML in " + source + ": " + e.what());
  }
  if (docs.size() > 1) throw PlatformError("bad YAML in " + source + ": more than one document");
  if (docs.empty()) return nullptr;
  return Converter(source, text.size()).convert(docs.front());
}

std::string emit_yaml(const Value& value) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  // The two calls set separate things, the word pair and its letter case; together they give true
  // and false.
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetBoolFormat(YAML::LowerCase);
  emit(out, value);
  // The emitter records an error in its state instead of throwing, so it has to be asked before
  // the text is used.
  if (!out.good()) throw PlatformError(std::string("cannot write YAML: ") + out.GetLastError());
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

Value read_yaml_file(const std::string& path) { return parse_yaml(read_file(path), path); }

void write_yaml_file(const std::string& path, const Value& value) { write_private_file(path, emit_yaml(value)); }

}  // namespace ha::platform::local
