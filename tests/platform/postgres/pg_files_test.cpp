// Configuration files, pg_hba blocks and slot names: the text forms the platform reads and writes.
#include <gtest/gtest.h>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/postgres/pg_conf.h"
#include "utilities/ha/platform/local/postgres/pg_connection.h"
#include "utilities/ha/platform/local/postgres/pg_hba.h"
#include "utilities/ha/platform/local/postgres/pg_slots.h"

namespace ha::platform::local {
namespace {

// Checks the platform's text helpers on plain strings, with no server running. Where a writer has
// a matching reader, as with settings and managed pg_hba rules, the written text is read back, so
// both sides must agree on quoting. The remaining tests pin down the derived forms: slot names,
// single-host addresses and error text without the password.
TEST(PgConfText, ReadsTheLastSettingOfAName) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"primary_slot_name = 'a'\n", "a"},
      {"primary_slot_name='a'\nPRIMARY_SLOT_NAME = 'b'  # later wins\n", "b"},
      {"primary_slot_name 'it''s' # no equals sign\n", "it's"},
      {"primary_slot_name = 'back\\\\slash\\'q'\n", "back\\slash'q"},
      {"primary_slot_name = plain_word # comment\n", "plain_word"},
      {"#primary_slot_name = 'commented'\n", std::nullopt},
      {"primary_slot_name_x = 'other'\n", std::nullopt},
      {"primary_slot_name = 'unterminated\n", std::nullopt},
      {"", std::nullopt},
  };
  // Names match in any letter case and the last line wins, so the second text gives b. A doubled
  // quote and a backslash both escape: 'it''s' reads as it's. A longer name sharing the prefix
  // does not match, and an unclosed quote counts as no setting.
  for (const auto& c : cases) EXPECT_EQ(conf_setting(c.text, "primary_slot_name"), c.want) << c.text;
}

TEST(PgConfText, ChangesOnlyTheNamedSettings) {
  std::string text = "# header\nport = 5432\nprimary_conninfo = 'old'\nPrimary_Slot_Name = 'x'\n";
  std::string out =
      change_conf_settings(text, {{"primary_conninfo", "host='h' user='u'"}, {"primary_slot_name", std::nullopt}});
  // A value replaces its line and nullopt removes it, here despite the different letter case.
  // Inner quotes are doubled, so the text ends in three: two for the one after u, one closing the
  // value.
  EXPECT_EQ(out, "# header\nport = 5432\nprimary_conninfo = 'host=''h'' user=''u'''\n");
  EXPECT_EQ(conf_setting(out, "primary_conninfo"), "host='h' user='u'");
  EXPECT_EQ(conf_setting(out, "primary_slot_name"), std::nullopt);
  // Connection strings escape with backslashes instead of doubling, so this quoting is separate
  // from that of the configuration file.
  EXPECT_EQ(quote_conninfo_value("a'b\\c"), "'a\\'b\\\\c'");
}

TEST(PgSlotNames, DerivedFromTheNodeIdAndDistinct) {
  EXPECT_EQ(slot_name_for_node_id("node7"), "ha_node7");
  std::string dashed = slot_name_for_node_id("node-7");
  std::string underscored = slot_name_for_node_id("node_7");
  EXPECT_EQ(underscored, "ha_node_7");
  EXPECT_NE(dashed, underscored);
  // A dash cannot stay in a slot name, and turning it into an underscore alone would make node-7
  // and node_7 share a slot. The altered id therefore gets a suffix.
  EXPECT_EQ(dashed.rfind("ha_node_7_", 0), 0u);
  EXPECT_NE(slot_name_for_node_id("Node7"), slot_name_for_node_id("node7"));
  std::string long_id(200, 'a');
  // PostgreSQL names hold at most 63 bytes.
  EXPECT_LE(slot_name_for_node_id(long_id).size(), 63u);
  for (const std::string& id : {std::string("x y'z\"; DROP"), std::string("ÄÖ"), long_id}) {
    for (char c : slot_name_for_node_id(id)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  }
  EXPECT_EQ(slot_name_for_node_id("node-7"), dashed);  // stable
}

TEST(PgHbaBlock, AddsAtTheTopAndKeepsOtherLines) {
  std::string base = "local all all peer\nhost all all 127.0.0.1/32 scram-sha-256\n";
  std::string one = with_managed_rules(base, {{"node2", "127.0.1.2/32"}}, "vant pg");
  // PostgreSQL uses the first pg_hba line that matches, so the block has to stand before the
  // existing lines.
  EXPECT_EQ(one.rfind(HBA_BLOCK_BEGIN, 0), 0u);
  EXPECT_NE(one.find("host    all          all       127.0.1.2/32"), std::string::npos);
  // The database keyword all does not cover replication connections, so they need a line of their
  // own. The user name is quoted because it contains a space.
  EXPECT_NE(one.find("host    replication  \"vant pg\" 127.0.1.2/32"), std::string::npos);
  EXPECT_NE(one.find(base), std::string::npos);
  EXPECT_EQ(managed_rules(one), (std::vector<HbaRule>{{"node2", "127.0.1.2/32"}}));

  std::string two = with_managed_rules(one, {{"node2", "127.0.1.2/32"}, {"fd00::3", "fd00::3/128"}}, "u");
  // The old block is replaced, not added to: node2 was already present, and the result is two
  // rules, not three.
  EXPECT_EQ(managed_rules(two).size(), 2u);
  EXPECT_EQ(with_managed_rules(two, {}, "u"), base);  // an empty allow-list leaves no block
  for (const std::string& line : {std::string(" all 0.0.0.0/0"), std::string(" all all ")}) {
    EXPECT_EQ(two.find("host    all          all       " + line), std::string::npos);
  }
}

TEST(PgHbaBlock, HostsBecomeSingleAddresses) {
  EXPECT_EQ(host_addresses("127.0.1.2"), std::vector<std::string>{"127.0.1.2/32"});
  // IPv6 addresses are brought to one form, lower case and shortened, so the same host always
  // gives the same rule.
  EXPECT_EQ(host_addresses("FD00:0::1"), std::vector<std::string>{"fd00::1/128"});
  auto local = host_addresses("localhost");
  EXPECT_FALSE(local.empty());
  for (const auto& a : local) EXPECT_TRUE(a.ends_with("/32") || a.ends_with("/128")) << a;
  for (const char* bad : {"", "all", "samenet", "10.0.0.0/8", "a b", "host;rm", "no-such-host.invalid"}) {
    EXPECT_THROW(host_addresses(bad), PlatformError) << bad;
  }
  EXPECT_EQ(address_of("127.0.1.2/32"), "127.0.1.2");
}

TEST(PgErrors, ScrubRemovesThePassword) {
  // Each occurrence is masked, not just the one after "password=". The mask has eight characters
  // for a six-letter password, so it does not give away the length.
  EXPECT_EQ(scrub("password=s3cret failed for s3cret", "s3cret"), "password=******** failed for ********");
  EXPECT_EQ(scrub("nothing here", ""), "nothing here");
}

}  // namespace
}  // namespace ha::platform::local
