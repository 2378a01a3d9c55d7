/*
 * Checks the message texts against the way they are used: the number of fields in each, the values
 * that appear once formatted, and the exact form of words that are compared or appended to. A
 * changed placeholder fails here and not in the middle of an operation.
 */
#include "utilities/ha/platform/messages.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/value.h"

namespace ha::platform {
namespace {

// The texts the operations format, with the number of values each call site passes.
const std::map<std::string, int> kFormatted = {
    {"mconsts_3_a", 1}, {"mconsts_26", 1},  {"mconsts_27", 1},  {"mconsts_28", 1},
    {"mconsts_77", 1},  {"mconsts_79", 1},  {"mconsts_115", 1}, {"mconsts_178", 1},
    {"mconsts_179", 1}, {"MCONSTS_TAKEOVER_DATA_LAG_YES_NO", 1}, {"MCONSTS_TAKEOVER_ALREADY_TAKEN", 1}, {"MCONSTS_SME_NOT_ENABLED_ON_NODE", 1},
};

TEST(Messages, EachHoldsExactlyTheFieldsItsCallSitesPass) {
  std::size_t formatted_seen = 0;
  for (const auto& [name, text] : all_messages()) {
    // A message that is not in the table must hold no fields at all.
    auto it = kFormatted.find(std::string(name));
    int expected = it == kFormatted.end() ? 0 : it->second;
    if (it != kFormatted.end()) ++formatted_seen;
    EXPECT_EQ(count_fields(text), expected) << name << ": " << text;
    EXPECT_FALSE(text.empty()) << name;
  }
  // Covers the other direction: a table name that matches no message would otherwise go unnoticed.
  EXPECT_EQ(formatted_seen, kFormatted.size());
}

TEST(Messages, FormattedOnesFormatWithTheirValues) {
  EXPECT_NE(format_message(mconsts_79, "node-2").find("node-2"), std::string::npos);
  EXPECT_NE(format_message(mconsts_178, "rabbit@n3").find("rabbit@n3"), std::string::npos);
  EXPECT_NE(format_message(SUSPENDED_STATE, "2027-01-01 10:00").find("2027-01-01 10:00"), std::string::npos);
}

TEST(Messages, CommentsThatTakeAServerNameEndInABlank) {
  // The server name is appended directly, so without the blank the two would run together.
  EXPECT_EQ(std::string(JOINING_CLUSTER_STATE).back(), ' ');
  EXPECT_EQ(std::string(JOINED_CLUSTER_STATE).back(), ' ');
  EXPECT_EQ(count_fields(SUSPENDED_STATE), 1);
}

TEST(Messages, StatusValuesAreTheWordsTheyAreComparedWith) {
  // Compares the characters, not the pointers.
  EXPECT_STREQ(VQConstants::VQ_NODE_ACTIVE, "active");
  EXPECT_STREQ(VQConstants::VQ_NODE_PASSIVE, "passive");
}

}  // namespace
}  // namespace ha::platform
