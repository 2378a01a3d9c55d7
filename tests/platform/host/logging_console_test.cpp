/*
 * Checks what reaches the log file and the terminal. The logging tests write a configuration, have
 * it read so that its secrets become known, log through named loggers and then search the file for
 * what should have been masked. The console tests put string streams in place of the terminal,
 * which lets them compare prompts and messages exactly and feed in answers. Between them stands a
 * table for the escaping of text before it is shown.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/platform/platform_fixture.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/console.h"

namespace ha::platform::local::testing {
namespace {

class LoggingTest : public PlatformTest {};

TEST_F(LoggingTest, TheLogFileIsOwnerOnlyAndNeverHoldsAKnownSecret) {
  write_yaml_file(local().settings().consts.CONF_FILE,
                  Value{{POSTGRES_SECTION, {{PG_PWD, "pg-Secret-1"}}},
                        {MQ_SECTION, {{MQ_PWD, "mq-Secret-2"}, {ERLANG_COOKIE, "COOKIEVALUE"}}}});
  // Reading must come before logging, since the masking works from the values found in the
  // configuration.
  platform().conf.read_config_file();
  auto logger = platform().console.get_ha_logger("utilities.ha.handler");
  logger->info("connecting with pg-Secret-1 and mq-Secret-2 using COOKIEVALUE");
  // A secret learnt from a configuration written later is masked too.
  platform().conf.update_current_config(Value{{POSTGRES_SECTION, {{PG_PWD, "newer-pg-pw"}}}}, dir / "other.yml");
  // A second logger name still ends up in the same file, and the masking covers it as well.
  platform().console.get_ha_logger("another.module")->warn("password newer-pg-pw");

  const std::string log = slurp(local().settings().HA_LOG_FILE);
  EXPECT_EQ(mode_of(local().settings().HA_LOG_FILE), 0600u);
  for (const char* secret : {"pg-Secret-1", "mq-Secret-2", "COOKIEVALUE", "newer-pg-pw"})
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_NE(log.find("connecting with ******** and ******** using ********"), std::string::npos) << log;
  EXPECT_NE(log.find("[utilities.ha.handler] [info]"), std::string::npos) << log;
  EXPECT_NE(log.find("[another.module] [warning] password ********"), std::string::npos) << log;
}

TEST_F(LoggingTest, EverySecretOfTheConfigurationIsMaskedOnceItIsRead) {
  // Secrets sit here under differently spelt keys, in mixed case, two levels deep and once as a
  // number, next to plain values such as a host, a user, a port and a URL that must stay legible.
  write_yaml_file(
      local().settings().consts.CONF_FILE,
      Value{{POSTGRES_SECTION, {{PG_HOST, "db-host-1"}, {PG_PWD, "pg-Secret-1"}}},
            {MQ_SECTION, {{MQ_PWD, "mq-Secret-2"}, {ERLANG_COOKIE, "COOKIEVALUE"}, {NODENAME, "rabbit@n1"}}},
            {ELASTICSEARCH_SECTION, {{"es_user", "elastic"}, {"es_pwd", "es-Secret-3"}, {ES_PORT, 9200}}},
            {ARCHIVAL_SECTION, {{"archival_password", "arch-Secret-4"}, {"access_key", "AKIA5EXAMPLE"}}},
            {"integrations", {{"webhook", {{"token", "tok-Secret-5"}, {"url", "https://hook"}}}}},
            {"license", {{"Signing_Key", 987654321}}}});
  platform().conf.read_config_file();
  platform()
      .console.get_ha_logger("utilities.ha.handler")
      ->info(
          "pg-Secret-1 mq-Secret-2 COOKIEVALUE es-Secret-3 arch-Secret-4 AKIA5EXAMPLE tok-Secret-5 987654321 | "
          "db-host-1 rabbit@n1 elastic 9200 https://hook");
  const std::string log = slurp(local().settings().HA_LOG_FILE);
  // Eight secrets give eight masks of the same width: the nine-digit number and the
  // twelve-character key both become eight stars, so the mask doesn't tell the length.
  EXPECT_NE(log.find("******** ******** ******** ******** ******** ******** ******** ******** | "), std::string::npos)
      << log;
  for (const char* secret : {"pg-Secret-1", "mq-Secret-2", "COOKIEVALUE", "es-Secret-3", "arch-Secret-4",
                             "AKIA5EXAMPLE", "tok-Secret-5", "987654321"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  // What is no secret stays readable.
  EXPECT_NE(log.find("| db-host-1 rabbit@n1 elastic 9200 https://hook"), std::string::npos) << log;
}

TEST_F(LoggingTest, ALogThatCannotBeOpenedFailsGettingTheLogger) {
  std::filesystem::create_directories(dir / "log");
  // The log's place is taken by a link to a file that doesn't exist. Opening it in the ordinary
  // way would create the target, which is why its absence is checked after the throw.
  std::filesystem::create_symlink(dir / "elsewhere", local().settings().HA_LOG_FILE);
  EXPECT_THROW(platform().console.get_ha_logger("utilities.ha.handler"), PlatformError);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  std::filesystem::remove(local().settings().HA_LOG_FILE);
}

class ConsoleTest : public PlatformTest {
 protected:
  // Streams can't be copied, so the console works on these members; they outlive it because it is
  // a local of the test body.
  std::istringstream in;
  std::ostringstream out, err;
  LocalConsole console() { return LocalConsole(local().logging(), in, out, err); }
};

TEST_F(ConsoleTest, MessagesGoToStandardErrorWithAPrefix) {
  auto c = console();
  c.print_error("bad");
  c.print_warning("careful");
  c.print_note("fyi");
  c.write_stdout("details");
  EXPECT_EQ(err.str(), "ERROR: bad\nWARNING: careful\nNOTE: fyi\n");
  EXPECT_EQ(out.str(), "details\n");
}

TEST(ShownOnTerminal, EscapesWhatATerminalWouldActOn) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"node2.example", "node2.example"},
      {"n\x1b[31mred", "n\\x1b[31mred"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0", 4) + "\x7f", "nul\\x00\\x7f"},
      {"c1 \xc2\x9b"
       "2J",
       "c1 \\u009b2J"},
      {"\xc2\xa0 and \xc3\xa9 and \xe2\x82\xac and \xf0\x9f\x98\x80",
       "\xc2\xa0 and \xc3\xa9 and \xe2\x82\xac and \xf0\x9f\x98\x80"},
      {"bad \xff \x9b \xc0\xaf \xe2\x82 \xed\xa0\x80", "bad \\xff \\x9b \\xc0\\xaf \\xe2\\x82 \\xed\\xa0\\x80"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_on_terminal(c.text), c.shown) << c.text;
}

TEST_F(ConsoleTest, AYesNoQuestionReadsOneLine) {
  // The second line ends in CRLF, and its carriage return must not become part of the answer.
  in.str("  Yes \nno\r\n");
  auto c = console();
  // Blanks stay: what an answer means is the operation's decision.
  EXPECT_EQ(c.take_yes_no_input("This is risky.", "Go on? [yes/no]:"), "  Yes ");
  // The question gets one space and no line break, so the answer is typed on the same line.
  EXPECT_EQ(err.str(), "WARNING: This is risky.\nGo on? [yes/no]: ");
  // Empties the captured text, or the next comparison would still see the first prompt.
  err.str("");
  EXPECT_EQ(c.take_yes_no_input(std::nullopt), "no");
  EXPECT_EQ(err.str(), std::string(kDefaultYesNoQuestion) + " ");
  // End of input: the empty answer.
  EXPECT_EQ(c.take_yes_no_input(std::nullopt, "Again? [yes/no]:"), "");
}

}  // namespace
}  // namespace ha::platform::local::testing
