/*
 * Pins down the scripted platform double: answers are set by operation name, calls go through the
 * platform's methods, and the journal is read back by the same names. Every test builds its own
 * FakePlatform, so scripts and records do not carry over.
 */
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

namespace ha::testing {
namespace {

TEST(FakePlatform, AnswersOnceQueuesBeforeStandingAnswersAndDefaults) {
  FakePlatform f;
  EXPECT_FALSE(f.is_primary());
  f.returns("is_primary", true);
  // Queued after the standing answer but used first; once spent, the standing true returns.
  f.returns_once("is_primary", false);
  EXPECT_FALSE(f.is_primary());
  EXPECT_TRUE(f.is_primary());
  EXPECT_TRUE(f.is_primary());
  // Unscripted calls count too: one default, one queued and two standing answers make 4.
  EXPECT_EQ(f.count("is_primary"), 4u);
}

TEST(FakePlatform, ScriptedErrorsAndExits) {
  FakePlatform f;
  f.throws<DBAPIError>("update_node", "db down");
  EXPECT_THROW(f.update_node("n", {.comment = "c"}), DBAPIError);
  f.exits("validate_free_space", 1);
  EXPECT_EQ(exit_status_of([&] { f.validate_free_space(Value(), false, Value()); }), 1);
  // nullopt means the callable returned normally, which keeps "no exit" apart from an exit with
  // status 0.
  EXPECT_EQ(exit_status_of([] {}), std::nullopt);
}

TEST(FakePlatform, RecordsOnlyTheColumnsAndKeywordsGiven) {
  FakePlatform f;
  f.update_node("n1", {.status = "active"});
  // The comment column was not given, so it must be missing from the record, not present as null.
  EXPECT_EQ(f.args_of("update_node"), (Value{{"node_id", "n1"}, {"status", "active"}}));
  f.execute_cmd("ls", {.ignore_failure = true});
  EXPECT_EQ(f.args_of("execute_cmd"), (Value{{"command_line", "ls"}, {"ignore_failure", true}}));
}

TEST(FakePlatform, AnswersPromptsInOrderThenEmpty) {
  FakePlatform f;
  f.answers = {"yes", "NO"};
  EXPECT_EQ(f.take_yes_no_input(std::nullopt, std::string("q?")), "yes");
  EXPECT_EQ(f.take_yes_no_input(std::string("w")), "NO");
  EXPECT_EQ(f.take_yes_no_input(std::string("w")), "");
  // Here the omitted warning is recorded as null, unlike an unset column.
  EXPECT_EQ(f.calls("take_yes_no_input")[0].args, (Value{{"warning", nullptr}, {"validation_msg", "q?"}}));
}

TEST(FakePlatform, LogLinesEnterTheJournal) {
  FakePlatform f;
  auto log = f.get_ha_logger("m");
  log->info("hello {}");  // a text is never a template
  log->warn("careful");
  EXPECT_EQ(f.ops(), (std::vector<std::string>{"get_ha_logger", "logger.info", "logger.warning"}));
  EXPECT_EQ(f.log_texts("info"), (std::vector<std::string>{"hello {}"}));
}

TEST(FakePlatform, FileTestsTreatRepeatedSlashesAsOne) {
  FakePlatform f;
  f.dirs.insert("/backup");
  f.files.insert("/backup/db_config.yml");
  EXPECT_TRUE(f.is_dir("/backup/"));
  EXPECT_TRUE(f.path_exists("/backup//db_config.yml"));
  EXPECT_FALSE(f.is_file("/backup"));
  f.config_files["/backup/db_config.yml"] = Value{{"postgres", Value::object()}};
  // Reading a config file folds slashes like the file tests do.
  EXPECT_TRUE(f.read_config_file("/backup//db_config.yml").contains("postgres"));
  EXPECT_THROW(f.read_config_file("/missing.yml"), PlatformError);
}

}  // namespace
}  // namespace ha::testing
