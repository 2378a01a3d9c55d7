/*
 * Tests the dynamic value type and its helpers: truth, absence, equality, text form, conversion to
 * whole numbers, lookups and message formatting. The rules follow Python's where C++ or plain JSON
 * would differ, such as True for a boolean and 1 equal to true. Formatting builds on the text
 * form, so a change there also reaches messages.
 */
#include "utilities/ha/platform/value.h"

#include <gtest/gtest.h>

namespace ha::platform {
namespace {

Value parse(const char* json) { return Value::parse(json); }

TEST(Truthy, FollowsTheTruthRules) {
  // Emptiness decides for texts and containers, not content: "0", "false" and [0] are all true.
  struct Case {
    const char* json;
    bool expected;
  } cases[] = {
      {"null", false}, {"false", false}, {"0", false},    {"0.0", false}, {"\"\"", false},
      {"[]", false},   {"{}", false},    {"true", true},  {"-1", true},   {"0.5", true},
      {"\"0\"", true}, {"\"false\"", true}, {"[0]", true}, {"{\"a\":null}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthy(parse(c.json)), c.expected) << c.json;
}

TEST(Absence, IsNotATruthTest) {
  EXPECT_TRUE(is_absent(Value()));
  // Only null is absent; these values are false in a truth test but still present.
  for (const char* j : {"false", "0", "\"\"", "[]", "{}"}) EXPECT_FALSE(is_absent(parse(j))) << j;
}

TEST(Equals, UsesTheDynamicLanguageRules) {
  // 9007199254740993 is 2^53 + 1 and would round to the other operand as a double.
  // 18446744073709551615 has the same 64 bits as -1, so a plain cast would call them equal.
  struct Case {
    const char* a;
    const char* b;
    bool expected;
  } cases[] = {
      {"true", "1", true},
      {"false", "0", true},
      {"true", "1.0", true},
      {"5", "5.0", true},
      {"5", "5.5", false},
      {"9007199254740993", "9007199254740992.0", false},  // exact, not through double
      {"-3", "-3", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "-1", false},
      {"\"7\"", "7", false},
      {"null", "null", true},
      {"null", "false", false},
      {"null", "\"\"", false},
      {"\"active\"", "\"Active\"", false},
      {"[1, \"a\"]", "[true, \"a\"]", true},
      {"[1]", "[1, 1]", false},
      {"{\"a\": 1, \"b\": 2}", "{\"b\": 2, \"a\": 1}", true},
      {"{\"a\": 1}", "{\"a\": 1, \"b\": 2}", false},
      {"{\"a\": null}", "{\"b\": null}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals(parse(c.a), parse(c.b)), c.expected) << c.a << " == " << c.b;
    // Each pair is also tried the other way round, since the two operands may take different type
    // branches.
    EXPECT_EQ(equals(parse(c.b), parse(c.a)), c.expected) << c.b << " == " << c.a;
  }
}

TEST(TextForm, MatchesTheOriginalRendering) {
  // A text stands bare on its own but is quoted inside a list or mapping, with double quotes when
  // it contains a single one. Floats keep their ".0", and 1e16 and 1e-5 switch to exponent form.
  struct Case {
    Value v;
    const char* expected;
  } cases[] = {
      {Value(), "None"},
      {true, "True"},
      {false, "False"},
      {5, "5"},
      {-12, "-12"},
      {5.0, "5.0"},
      {7.9, "7.9"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {1e-5, "1e-05"},
      {"text", "text"},
      {"", ""},
      {parse("[1, \"a\", null]"), "[1, 'a', None]"},
      {parse("{\"k\": \"v\", \"n\": 2}"), "{'k': 'v', 'n': 2}"},
      {parse("[\"it's\"]"), "[\"it's\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(c.v), c.expected) << c.v.dump();
}

TEST(WholeNumber, ConvertsNumbersAndStrictDecimalTexts) {
  // Fractions are cut towards zero, so -7.9 gives -7. Texts may have surrounding whitespace, a
  // sign and leading zeros.
  struct Case {
    Value v;
    std::int64_t expected;
  } cases[] = {
      {10, 10},        {7.9, 7},         {-7.9, -7},        {"10", 10},
      {" 15 ", 15},    {"\t-3\n", -3},   {"+4", 4},         {true, 1},
      {"007", 7},      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(to_whole_number(c.v), c.expected) << c.v.dump();
}

TEST(WholeNumber, RefusesEverythingElse) {
  // The number 7.9 converts but the text "5.0" does not: a text must be a whole decimal.
  // 9223372036854775808 is one more than INT64_MAX.
  for (const Value& v : {Value(), Value("5.0"), Value(""), Value(" "), Value("1_000"), Value("0x10"),
                         Value("12a"), Value("--1"), Value("9223372036854775808"), Value::array(),
                         Value::object(), Value(std::nan(""))})
    EXPECT_THROW(to_whole_number(v), ValueError) << v.dump();
}

TEST(Lookups, TellAMissingKeyFromANullValue) {
  Value m = parse(R"({"present": null, "x": 1})");
  EXPECT_TRUE(has_key(m, "present"));
  EXPECT_FALSE(has_key(m, "missing"));
  EXPECT_NE(find(m, "present"), nullptr);
  EXPECT_EQ(find(m, "missing"), nullptr);
  // The fallback is for a missing key only; a stored null is returned as it is.
  EXPECT_TRUE(get(m, "present", "fallback").is_null());
  EXPECT_EQ(get(m, "missing", "fallback"), "fallback");
  EXPECT_THROW(at(m, "missing"), KeyError);
  EXPECT_TRUE(at(m, "present").is_null());
  // Accepts null in place of a mapping, where get and at throw TypeError.
  EXPECT_TRUE(get_or_absent(Value(), "x").is_null());
  EXPECT_EQ(get_or_absent(m, "x"), 1);
}

TEST(Lookups, InsideSomethingThatIsNoMappingFail) {
  for (const Value& v : {Value(), Value("text"), Value::array({1})}) {
    EXPECT_THROW(get(v, "k"), TypeError) << v.dump();
    EXPECT_THROW(at(v, "k"), TypeError) << v.dump();
  }
}

TEST(Format, PutsValuesInTheirTextForm) {
  EXPECT_EQ(format_message("node {} is {}", "n1", true), "node n1 is True");
  EXPECT_EQ(format_message("Rejoining using {0} backup file", "/x/db.yml"), "Rejoining using /x/db.yml backup file");
  EXPECT_EQ(format_message("lag {}", 5.0), "lag 5.0");
  EXPECT_EQ(format_message("id {}", Value()), "id None");
  // Doubled braces stand for literal ones and take no value.
  EXPECT_EQ(format_message("plain {{braces}}"), "plain {braces}");
}

TEST(Format, ATemplateAndValuesThatDisagreeRaise) {
  EXPECT_THROW(format_message("{} and {}", "one"), ValueError);
  // Index 1 asks for a second value and only one is given.
  EXPECT_THROW(format_message("{1}", "only"), ValueError);
  EXPECT_THROW(format_message("unclosed {", "x"), ValueError);
}

TEST(CountFields, CountsPositionalFields) {
  // The result is how many values the template needs, not how many fields it shows: "{0} {0}"
  // needs 1, while "{1}" needs 2 because index 0 must exist as well.
  struct Case {
    const char* t;
    int n;
  } cases[] = {{"none", 0}, {"{}", 1}, {"{} {}", 2}, {"{0} {0}", 1}, {"{1}", 2}, {"{{}}", 0}, {"{:>5}", 1}};
  for (const auto& c : cases) EXPECT_EQ(count_fields(c.t), c.n) << c.t;
}

TEST(Lower, LowersAsciiOnly) {
  EXPECT_EQ(lower("YeS"), "yes");
  // Blanks are kept, so a caller comparing with "yes" does not match " yes".
  EXPECT_EQ(lower(" YES"), " yes");
}

}  // namespace
}  // namespace ha::platform
