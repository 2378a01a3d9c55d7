/*
 * Pins down how YAML text becomes typed values and how values become text again. The reading tests
 * go from single plain scalars through quoting, tags and duplicate keys to input that must be
 * refused, with the file's name in the error. The round trip then ties parser and emitter
 * together: whatever the emitter writes has to come back with the same value, type and order. The
 * last test covers the file functions built around them.
 */
#include "utilities/ha/platform/local/host/yaml.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/platform/platform_fixture.h"
#include "utilities/ha/platform/errors.h"

namespace ha::platform::local::testing {
namespace {

TEST(Yaml, ResolvesPlainScalarsAsTheConfigurationFormatDoes) {
  // The type depends on the exact spelling. 010 is octal and gives 8, but 08 has a digit octal
  // lacks and stays text. An underscore may group digits, so 1_000 is 1000. An exponent needs a
  // decimal point: 1.0e+3 is a number and 1e3 a text.
  struct Case {
    std::string text;
    Value want;
  } cases[] = {
      {"true", true},
      {"False", false},
      {"yes", true},
      {"NO", false},
      {"on", true},
      {"off", false},
      {"~", nullptr},
      {"null", nullptr},
      {"NULL", nullptr},
      {"5432", 5432},
      {"-7", -7},
      {"+3", 3},
      {"0", 0},
      {"010", 8},
      {"1_000", 1000},
      {"08", "08"},
      {"1.5", 1.5},
      {"-2.", -2.0},
      {".5", 0.5},
      {"1.0e+3", 1000.0},
      {"1e3", "1e3"},
      {"0x1F", "0x1F"},
      {"yes please", "yes please"},
      {"TRUE!", "TRUE!"},
      {"127.0.0.1", "127.0.0.1"},
      {"1.2.3", "1.2.3"},
      {"node1", "node1"},
      {"nan", "nan"},
  };
  for (const auto& c : cases) {
    Value got = resolve_plain_scalar(c.text);
    // Type and value are checked apart, so a text "5432" can't stand in for the number.
    EXPECT_EQ(got.type(), c.want.type()) << c.text << " gave " << got.dump();
    EXPECT_TRUE(equals(got, c.want)) << c.text << " gave " << got.dump();
  }
  // NaN is unequal even to itself, so it can't be a row of the table.
  EXPECT_TRUE(std::isnan(resolve_plain_scalar(".nan").get<double>()));
  EXPECT_EQ(resolve_plain_scalar("-.inf").get<double>(), -HUGE_VAL);
}

TEST(Yaml, ReadsTypesByQuotingAndTags) {
  // Quotes make a text of anything, even null or false. A tag overrides the plain reading: !!str 7
  // gives "7" and !!float 2 gives 2.0.
  Value v = parse_yaml(
      "a: 'false'\nb: \"5432\"\nc: false\nd: 5432\ne:\nf: !!str 7\ng: !!float 2\nh: 'null'\ni: [1, '1', x]\n", "t");
  EXPECT_EQ(v.dump(),
            R"({"a":"false","b":"5432","c":false,"d":5432,"e":null,"f":"7","g":2.0,"h":"null","i":[1,"1","x"]})");
  EXPECT_THROW(parse_yaml("a: !!int x\n", "t"), PlatformError);
  EXPECT_THROW(parse_yaml("a: !custom x\n", "t"), PlatformError);
}

TEST(Yaml, ADuplicatedKeyKeepsTheLastValueInTheFirstPosition) {
  Value v = parse_yaml("a: 1\nb: 2\na: 3\n", "t");
  EXPECT_EQ(v.dump(), R"({"a":3,"b":2})");
}

TEST(Yaml, RefusesWhatIsNoConfiguration) {
  // The first four have keys that are not text: a number, a bool, null and a list. The others are
  // two documents in one file, an unclosed list and a mapping nested on one line.
  for (const char* bad :
       {"5: x\n", "true: x\n", "~: x\n", "? [1]\n: x\n", "a: 1\n---\nb: 2\n", "a: [1\n", "a: b: c\n"}) {
    try {
      parse_yaml(bad, "/some/file.yml");
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const PlatformError& e) {
      EXPECT_NE(std::string(e.what()).find("/some/file.yml"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(parse_yaml("", "t").is_null());
  EXPECT_TRUE(parse_yaml("# only a comment\n", "t").is_null());
}

// An alias bomb: each level names the one before ten times, 10^7 values from
// a few hundred bytes.
std::string alias_bomb() {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 7; ++level) {
    std::string prev = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    // The comma goes before all but the first item, so level 1 reads l1: &l1 [*l0, *l0, ...].
    for (int i = 0; i < 10; ++i) text += (i ? ", " : "") + prev;
    text += "]\n";
  }
  return text;
}

TEST(Yaml, RefusesAliasesThatLoopOrExpandWithoutBound) {
  // 200 lists inside one another, which a parser that recurses without a limit would follow all
  // the way down.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  const struct {
    std::string text, reason;
  } cases[] = {
      {"a: &a [*a]\n", "refers to itself"},
      {"a: &a {b: *a}\n", "refers to itself"},
      {"a: &a\n  b: [1, {c: *a}]\n", "refers to itself"},
      {alias_bomb(), "expand to more than"},
      {"a: " + deep + "\n", "levels of nesting"},
  };
  for (const auto& c : cases) {
    try {
      parse_yaml(c.text, "/some/file.yml");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const PlatformError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("bad YAML in /some/file.yml"), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
  }
  // Configurations that share a section through an alias still read.
  Value v = parse_yaml("base: &b {host: h, port: 5432}\nx: *b\ny: [*b, *b]\n", "t");
  EXPECT_EQ(v["y"][1]["port"], 5432);
  EXPECT_EQ(v["x"]["host"], "h");
}

TEST(Yaml, RoundTripsKeepEveryValueAndItsType) {
  // The texts would mostly read as another type if written plain, such as false, 0755 or 5.0, so
  // the emitter has to quote them. Among the values, big is 2^64-1, which no signed 64-bit integer
  // can hold, and huge lies beyond any 64-bit integer and must stay a float.
  Value config = {
      {"texts",
       {{"false", "false"}, {"yes", "yes"},           {"null", "null"},        {"tilde", "~"},      {"empty", ""},
        {"port", "5432"},   {"octal", "0755"},        {"float", "5.0"},        {"exp", "1e3"},      {"hex", "0x10"},
        {"time", "10:30"},  {"address", "127.0.1.2"}, {"lead", " padded "},    {"colon", "a: b"},   {"dash", "- x"},
        {"hash", "# x"},    {"lines", "one\ntwo"},    {"quote", "it's \"q\""}, {"unicode", "névé"}, {"y", "y"}}},
      {"values",
       {{"bool", false},
        {"on", true},
        {"none", nullptr},
        {"int", 5432},
        {"negative", -1},
        {"zero", 0},
        {"big", 18446744073709551615ULL},
        {"float", 5.0},
        {"fraction", 0.25},
        {"huge", 1e20},
        {"tiny", -1.5e-7},
        {"list", {1, "1", nullptr, Value::array(), Value::object()}}}},
      {"true", "a key that reads as a bool"},
      {"5432", "a key that reads as a number"},
      {"", "an empty key"},
  };
  const std::string text = emit_yaml(config);
  Value back = parse_yaml(text, "round trip");
  // Comparing the dumps also catches a change of order or type, since "5432" and 5432 print
  // differently.
  EXPECT_EQ(back.dump(), config.dump()) << text;
  // The same twice: writing what was read changes nothing.
  EXPECT_EQ(emit_yaml(back), text);
  EXPECT_NE(text.find("bool: false"), std::string::npos) << text;
  EXPECT_NE(text.find("none: null"), std::string::npos) << text;
  EXPECT_NE(text.find("float: 5.0"), std::string::npos) << text;
}

TEST(Yaml, FilesAreWrittenOwnerOnly) {
  TempDir dir;
  const std::string path = dir / "c.yml";
  // The file already exists and is readable by others, so the write has to tighten the mode as
  // well as replace the content.
  spit(path, "old: 1\n");
  ::chmod(path.c_str(), 0644);
  write_yaml_file(path, Value{{"pg_pwd", "secret"}});
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_yaml_file(path).dump(), R"({"pg_pwd":"secret"})");
  EXPECT_THROW(read_yaml_file(dir / "missing.yml"), PlatformError);
}

}  // namespace
}  // namespace ha::platform::local::testing
