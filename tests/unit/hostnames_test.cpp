/*
 * Checks which host items may be passed on, first one at a time with is_acceptable_host, then as
 * lists. refused_hosts gathers the items that fail, and require_valid_hostnames turns a non-empty
 * result into one console error and an exit with status 1. An empty item is accepted at all three
 * levels.
 */
#include "utilities/ha/platform/hostnames.h"

#include <gtest/gtest.h>

#include "tests/support/fake_platform.h"

namespace ha::platform {
namespace {

TEST(HostValidation, AcceptsNamesAddressesAndTheEmptyItem) {
  // 63 characters is the longest label accepted; the refusal test uses 64.
  const std::string label63(63, 'a');
  // 4 labels of 63 and dots: 4*63 + 3 = 255 is too long; 3 labels of 63 and one of 59: 253.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Three labels of 63 with their dots take 192 characters, and 61 more make 253, the longest name
  // accepted.
  ASSERT_EQ(name253.size(), 253u);
  for (const std::string item : {
           "",  // the empty item of "a,,b"
           "db1", "DB1", "node-2.example.com", "a", "1node.example", "x1", "host.c0m", "10.0.0.1", "127.0.1.3",
           "255.255.255.255", "0.0.0.0", "::1", "::", "fe80::1", "2001:db8::8a2e:370:7334",
           "2001:0db8:0000:0000:0000:ff00:0042:8329",
           "::ffff:192.0.2.1",  // IPv4-mapped form
       })
    EXPECT_TRUE(is_acceptable_host(item)) << "'" << item << "'";
  EXPECT_TRUE(is_acceptable_host(label63));
  EXPECT_TRUE(is_acceptable_host(name253));
}

TEST(HostValidation, RefusesAnythingElse) {
  const std::string label64(64, 'a');
  // 192 + 62 = 254, one over the limit, while no label exceeds 63, so only the total length can
  // cause the refusal.
  const std::string name254 =
      std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(62, 'b');
  ASSERT_EQ(name254.size(), 254u);
  struct Case {
    // A std::string and not a C string, because the embedded NUL entry is built with an explicit
    // length of 5 and would otherwise end after "db1".
    std::string item;
    const char* why;
  } cases[] = {
      {"db1;rm -rf /", "command separator"},
      {"db1&&true", "and-list"},
      {"db1|cat", "pipe"},
      {"$(id)", "command substitution"},
      {"`id`", "backquotes"},
      {"db1'x", "single quote"},
      {"db1\"x", "double quote"},
      {"db1>out", "redirection"},
      {"db*", "glob"},
      {"db1\\x", "backslash"},
      {"db 1", "blank inside"},
      {"db1\tx", "tab inside"},
      {"db1\nx", "line break inside"},
      {std::string("db1\0x", 5), "embedded NUL"},
      {"-db1", "leading dash (an option to the command)"},
      {"--nodes", "an option"},
      {"db1-", "label ending in a dash"},
      {"db1.-x", "inner label with a leading dash"},
      {"db_1", "underscore"},
      {label64, "label of 64 characters"},
      {name254, "name of 254 characters"},
      {"db1..example", "empty label"},
      {".db1", "leading dot"},
      {"db1.", "trailing dot"},
      {"999.1.1.1", "dotted form that is no address"},
      {"1.2.3", "short dotted form"},
      {"123", "all-numeric name"},
      {"01.2.3.4", "leading zero in an address"},
      {"10.0.0.1/24", "network instead of an address"},
      {"[::1]", "bracketed IPv6"},
      {"fe80::1%eth0", "IPv6 with a zone"},
      {"1::2::3", "two elisions"},
      {"2001:db8:0:0:0:0:0:0:1", "nine groups"},
      {"12345::1", "group of five digits"},
      {"db1:5432", "host with port"},
      {"h\xc3\xa9te", "non-ASCII letter"},
  };
  for (const auto& c : cases) EXPECT_FALSE(is_acceptable_host(c.item)) << c.why;
}

TEST(HostValidation, ListsEachRefusedItemOnceInOrder) {
  EXPECT_TRUE(refused_hosts({"db1", "", "10.0.0.1", "::1"}).empty());
  // "x y" is given twice and reported once, at its first position; the accepted "db1" drops out.
  EXPECT_EQ(refused_hosts({"x y", "db1", "-a", "x y", "b;c"}), (std::vector<std::string>{"x y", "-a", "b;c"}));
}

TEST(HostValidation, RefusalNamesTheItemsAndExitsWithStatusOne) {
  testing::FakePlatform fake;
  // nullopt shows that the call returned without asking for an exit; the empty item between the
  // names does not count as refused.
  EXPECT_EQ(testing::exit_status_of([&] { require_valid_hostnames({"db1", "", "db2.example"}, fake); }), std::nullopt);
  EXPECT_TRUE(fake.console_lines.empty());

  // The last item carries a raw escape byte, which would act on a terminal if it were printed
  // unchanged.
  EXPECT_EQ(testing::exit_status_of([&] { require_valid_hostnames({"db1", "a b", "x;\x1b[2J"}, fake); }), 1);
  // Both refused items share a single error line.
  ASSERT_EQ(fake.console_texts("error").size(), 1u);
  const std::string text = fake.console_texts("error").front();
  EXPECT_NE(text.find("'a b', 'x;\\x1b[2J'"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "control characters are shown escaped";
  EXPECT_EQ(text.find("db1"), std::string::npos) << "accepted items are not named";
}

}  // namespace
}  // namespace ha::platform
