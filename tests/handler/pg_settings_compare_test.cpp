// The comparison of the primary's and this node's server settings.
#include <gtest/gtest.h>

#include "tests/support/handler_fixture.h"

namespace ha::testing {
namespace {

// The surrounding line breaks and runs of blanks are part of the query as it is sent, since the
// recorded call is compared with this text exactly.
const char* const kQuery =
    "\n                select name,setting,unit from pg_settings where name in "
    "('max_connections','max_worker_processes');\n                ";

// The unit is null in every row built here, so the expected results rest on name and setting
// alone.
Value row(const std::string& name, const Value& setting) {
  return {{"name", name}, {"setting", setting}, {"unit", nullptr}};
}
// Connections come first, which matters when both settings are too low: the refusal then names
// max_connections.
Value rows(const Value& connections, const Value& workers) {
  return Value::array({row("max_connections", connections), row("max_worker_processes", workers)});
}

// The secondary's value comes before the primary's, in the parameters as in the text:
// refusal("max_connections", "9", "10") reads 9 for the secondary and 10 for the primary.
std::string refusal(const std::string& name, const std::string& secondary, const std::string& primary) {
  return "The value for the " + name +
         " postgresql conf variable should be greater or equal in secondary node than primary node.\n"
         "Secondary node value: " +
         secondary + "\nPrimary node value: " + primary;
}

class SettingsComparison : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    primary = sample_config("primary-host")[POSTGRES_SECTION];
    // The two passwords differ so that a recorded engine call shows whose section it was built
    // from.
    primary[PG_PWD] = "primary-pwd";
    secondary = sample_config("self-host")[POSTGRES_SECTION];
    secondary[PG_PWD] = "self-pwd";
  }
  // Each database answers with its own rows.
  void answer(const Value& primary_rows, const Value& secondary_rows) {
    // The rows are captured by value because the lambda runs after answer() has returned. Any host
    // but localhost gets the primary's rows, so a second query sent to "self-host" would not see
    // the secondary's rows at all.
    fake.on("execute", [=](const Value& args) {
      return args["db_config"]["pg_host"] == "localhost" ? secondary_rows : primary_rows;
    });
  }
  Value primary, secondary;
};

TEST_F(SettingsComparison, QueriesThePrimaryFirstThenThisNodeOnLocalhost) {
  // 17 characters of line break and indentation, 56 up to the list, 43 for the list with its
  // semicolon, and 17 again at the end make 133. A reformatted literal fails here first.
  ASSERT_EQ(std::string(kQuery).size(), 133u);
  answer(rows("100", "8"), rows("100", "8"));
  handler_.compare_pg_variables(primary, secondary);
  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"logger.info", "get_engine_for_config", "execute",
                                                  "get_engine_for_config", "execute"}));
  auto engines = fake.calls("get_engine_for_config");
  // The engine gets a reduced mapping of three keys, not the whole section.
  EXPECT_EQ(engines[0].args["db_config"],
            (Value{{"pg_host", "primary-host"}, {"pg_password", "primary-pwd"}, {"pg_database", "das"}}));
  // This node's section says "self-host", yet the engine is asked for localhost; the password
  // still comes from this node's own section.
  EXPECT_EQ(engines[1].args["db_config"],
            (Value{{"pg_host", "localhost"}, {"pg_password", "self-pwd"}, {"pg_database", "das"}}));
  for (const auto& c : fake.calls("execute")) EXPECT_EQ(c.args["query"], kQuery);
  EXPECT_EQ(fake.log_texts("info"),
            (std::vector<std::string>{"Comparing postgresql conf variables with primary-host node."}));
}

// The values must be compared as numbers: as text, "100" sorts before "20" and the second case
// would be refused. A setting that is missing, empty or null on either side takes that comparison
// out, while "0" is a real value and is refused against "8".
TEST_F(SettingsComparison, RefusesOnlyWhenThisNodeHasLess) {
  struct Case {
    const char* what;
    Value primary_rows, secondary_rows;
    std::optional<std::string> refused;
  } cases[] = {
      {"equal", rows("100", "8"), rows("100", "8"), {}},
      {"higher, compared as whole numbers", rows("20", "8"), rows("100", "16"), {}},
      {"lower connections", rows("10", "8"), rows("9", "8"), refusal("max_connections", "9", "10")},
      {"lower workers, zero is a value", rows("100", "8"), rows("100", "0"), refusal("max_worker_processes", "0", "8")},
      {"both lower: the first is reported", rows("100", "8"), rows("50", "4"), refusal("max_connections", "50", "100")},
      {"no row for workers on the primary", Value::array({row("max_connections", "10")}), rows("10", "1"), {}},
      {"no row for workers on this node", rows("10", "8"), Value::array({row("max_connections", "10")}), {}},
      {"an empty setting", rows("", "8"), rows("5", "8"), {}},
      {"an unset setting", rows(nullptr, "8"), rows("5", "8"), {}},
      {"no setting column",
       Value::array({{{"name", "max_connections"}}, row("max_worker_processes", "8")}),
       rows("5", "8"),
       {}},
      {"no rows", Value::array(), Value::array(), {}},
      {"the later of two rows counts",
       Value::array({row("max_connections", "10"), row("max_worker_processes", "8"), row("max_connections", "200")}),
       rows("100", "8"), refusal("max_connections", "100", "200")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same fake serves every case, so an earlier refusal would otherwise still be on the
    // console when a passing case expects none.
    fake.console_lines.clear();
    answer(c.primary_rows, c.secondary_rows);
    // exit_of yields the requested exit status, or nullopt when the call simply returns.
    auto status = exit_of([&] { handler_.compare_pg_variables(primary, secondary); });
    if (c.refused) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(fake.console_texts("error"), (std::vector<std::string>{*c.refused}));
    } else {
      EXPECT_EQ(status, std::nullopt);
      EXPECT_TRUE(fake.console_lines.empty());
    }
  }
}

// One external side is enough to skip. The flag is judged by truth, not by type: the text "yes"
// counts as external, and an absent value does not.
TEST_F(SettingsComparison, SkipsWhenEitherDatabaseIsExternal) {
  struct Case {
    Value primary_external, secondary_external;
  } cases[] = {{true, false}, {false, true}, {true, true}, {"yes", Value()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.primary_external.dump() + " / " + c.secondary_external.dump());
    // Both records are emptied because the checks below look for a call that must not appear and
    // for the exact list of info lines.
    fake.journal.clear();
    fake.logs.clear();
    primary[PG_EXTERNAL] = c.primary_external;
    secondary[PG_EXTERNAL] = c.secondary_external;
    answer(rows("100", "8"), rows("1", "1"));  // would be refused if compared
    EXPECT_EQ(exit_of([&] { handler_.compare_pg_variables(primary, secondary); }), std::nullopt);
    EXPECT_FALSE(fake.called("get_engine_for_config"));
    // The announcement is logged before the external check, so both lines appear even though
    // nothing is compared.
    EXPECT_EQ(fake.log_texts("info"),
              (std::vector<std::string>{"Comparing postgresql conf variables with primary-host node.",
                                        "Postgresql is external, so skipping the pg conf variables comparison."}));
  }
}

// The error is scripted for execute whatever the host, so a single engine request proves that the
// first failure ended the comparison.
TEST_F(SettingsComparison, AnUnreachablePrimaryRaisesWithoutAskingThisNode) {
  fake.throws<DBAPIError>("execute", "connection refused");
  EXPECT_THROW(handler_.compare_pg_variables(primary, secondary), DBAPIError);
  EXPECT_EQ(fake.count("get_engine_for_config"), 1u);
}

// Unlike an empty or null setting, which is passed over, text that cannot be read as a number
// raises.
TEST_F(SettingsComparison, ASettingThatIsNoWholeNumberRaises) {
  answer(rows("many", "8"), rows("100", "8"));
  EXPECT_THROW(handler_.compare_pg_variables(primary, secondary), ValueError);
}

TEST_F(HandlerTest, SettingsRowsBecomeAMappingByName) {
  Value result = handler_.modify_pg_response(
      Value::array({row("max_connections", "100"), row("max_worker_processes", "8"), row("max_connections", "250")}));
  // Comparing the dumped text also pins the key order, which a comparison of two objects might not
  // show. The value kept under each name is the whole row, not just its setting.
  EXPECT_EQ(result.dump(), Value({{"max_connections", row("max_connections", "250")},
                                  {"max_worker_processes", row("max_worker_processes", "8")}})
                               .dump());  // the later row replaces the earlier one in its place
  // No rows give an empty mapping rather than a null value, so lookups by name still work on it.
  EXPECT_EQ(handler_.modify_pg_response(Value::array()), Value::object());
  // A row without a name has no key to be stored under and raises instead of being dropped.
  EXPECT_THROW(handler_.modify_pg_response(Value::array({{{"setting", "1"}}})), KeyError);
}

}  // namespace
}  // namespace ha::testing
