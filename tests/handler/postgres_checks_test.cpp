// The local PostgreSQL checks: the connection and the data directory's ownership.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/support/handler_fixture.h"

namespace ha::testing {
namespace {

// The check hands the section on unchanged and acts on the answer, a pair of a success flag and a
// message. Only the flag decides; the message is what the user gets to read.
TEST_F(HandlerTest, PostgresServicePassesOnlyAnAnsweringDatabase) {
  Value pg = sample_config()[POSTGRES_SECTION];
  handler_.check_postgres_service(pg, "current", true);
  EXPECT_EQ(fake.ops(), (std::vector<std::string>{"check_postgres_connection"}));
  EXPECT_EQ(fake.args_of("check_postgres_connection"),
            (Value{{"pg_config", pg}, {"node_type", "current"}, {"connect_from_localhost", true}}));

  // The journal is emptied so that args_of below reads the second call and not the first.
  fake.journal.clear();
  fake.returns("check_postgres_connection", Value::array({false, "Database on node1 does not answer."}));
  // The third argument is left out here, and the recorded call shows that it then counts as false.
  EXPECT_EQ(exit_of([&] { handler_.check_postgres_service(pg, "current"); }), 1);
  EXPECT_EQ(fake.console_texts("error"), (std::vector<std::string>{"Database on node1 does not answer."}));
  EXPECT_FALSE(fake.args_of("check_postgres_connection")["connect_from_localhost"].get<bool>());
  // The refusal is shown on the console alone and leaves no log line.
  EXPECT_TRUE(fake.logs.empty());

  fake.throws("check_postgres_connection", "no driver");
  EXPECT_THROW(handler_.check_postgres_service(pg, "current"), PlatformError);  // no guard
}

TEST_F(HandlerTest, OwnershipCheckRunsTheFindLineBuiltFromTheConstants) {
  // The command answers with its exit status, its output and its error text, in that order.
  fake.returns("execute_cmd", Value::array({0, "", ""}));
  handler_.has_non_postgres_owner();
  // The line break inside the printf format is a real character in the command line, since the C++
  // literal has already turned the escape into one. It stands within double quotes, so the shell
  // keeps it as part of the format.
  EXPECT_EQ(fake.args_of("execute_cmd"),
            (Value{{"command_line", "PGDATA=\"/var/lib/pgsql/15/data\"; find \"$PGDATA\" -printf \"%u:%g %p\n\""},
                   {"ignore_failure", false}}));

  fake.journal.clear();
  // Both constants are read when the check runs, not once at load: the path follows the new
  // version, and the expected owner becomes pgsql:pgsql. That is why the postgres:postgres line is
  // the one reported here.
  fake.consts.PG_VERSION = "13";
  fake.consts.PG_OS_USER = "pgsql";
  fake.returns("execute_cmd", Value::array({0, "pgsql:pgsql /var/lib/pgsql/13/data\npostgres:postgres /x\n", ""}));
  EXPECT_EQ(exit_of([&] { handler_.has_non_postgres_owner(); }), 1);
  EXPECT_EQ(fake.args_of("execute_cmd")["command_line"],
            "PGDATA=\"/var/lib/pgsql/13/data\"; find \"$PGDATA\" -printf \"%u:%g %p\n\"");
  // The heading is fixed text and says "postgres" even when another user is configured.
  EXPECT_EQ(fake.log_texts("error"),
            (std::vector<std::string>{"Files NOT owned by postgres:", "  postgres:postgres /x"}));
}

// What /bin/sh makes of the check's line: the data directory it sets, with
// `find` left out, and whether anything else of the line ran.
std::string data_dir_the_shell_sets(const std::string& line, const std::string& canary) {
  const std::string script = ::testing::TempDir() + "ownership_line.sh";
  // Everything from the first "; find " on is dropped, so no data directory needs to exist. A
  // version used with this helper must not contain that text itself, or the cut would come too
  // early.
  const std::string cut = line.substr(0, line.find("; find "));
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before the shell opens it. printf '%s' adds no line break of its own to the output.
  std::ofstream(script) << cut << "\nprintf '%s' \"$PGDATA\"\n";
  std::string out;
  if (FILE* p = popen(("/bin/sh " + script).c_str(), "r")) {
    char buffer[512];
    // The buffer is not terminated, so exactly n bytes are appended each time, until fread returns
    // 0.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
  }
  // The marker makes the comparison fail even when the directory itself came out right.
  if (access(canary.c_str(), F_OK) == 0) out += " [the canary was created]";
  return out;
}

TEST_F(HandlerTest, OwnershipCheckPassesTheVersionAsOneQuotedWord) {
  const std::string canary = ::testing::TempDir() + "ownership_canary";
  // Each version must reach the directory name character for character. The list covers both forms
  // of command substitution, a closing quote, a single quote, a blank, a backslash before a dollar
  // sign, a line break and a wildcard.
  for (const std::string& version : std::vector<std::string>{"15", "15.4", "$(touch " + canary + ")",
                                                             "`touch " + canary + "`", "15\"; touch " + canary + "; \"",
                                                             "it's", "a b", "\\$HOME", "15\ntouch " + canary, "*"}) {
    SCOPED_TRACE(version);
    // A file left by an earlier version or an earlier run would be taken for a side effect of this
    // one.
    std::remove(canary.c_str());
    fake.clear_captures();
    fake.consts.PG_VERSION = version;
    fake.returns("execute_cmd", Value::array({0, "", ""}));
    handler_.has_non_postgres_owner();
    const std::string line = fake.args_of("execute_cmd")["command_line"].get<std::string>();
    EXPECT_EQ(data_dir_the_shell_sets(line, canary), "/var/lib/pgsql/" + version + "/data");
    // The fixed part of the line stays as it is.
    EXPECT_EQ(line.rfind("PGDATA=\"/var/lib/pgsql/", 0), 0u) << line;
    // The part after the version is looked for by its own text, because its position depends on
    // how the version was written.
    EXPECT_NE(line.find("/data\"; find \"$PGDATA\" -printf \"%u:%g %p\n\""), std::string::npos) << line;
  }
  std::remove(canary.c_str());
}

// The owner is the text before the first blank and must equal user:group exactly. A line without a
// blank is passed over, whereas a line starting with one has an empty owner and is reported.
TEST_F(HandlerTest, OwnershipCheckReportsEveryWronglyOwnedLine) {
  const std::string ok = "postgres:postgres /var/lib/pgsql/15/data";
  struct Case {
    const char* what;
    std::string out;
    std::vector<std::string> reported;  // empty: the check passes
  } cases[] = {
      {"all correct", ok + "\n" + ok + "/base\n" + ok + "/base/1\n", {}},
      {"empty output", "", {}},
      {"wrong group",
       ok + "\npostgres:root /var/lib/pgsql/15/data/pg_hba.conf\n",
       {"postgres:root /var/lib/pgsql/15/data/pg_hba.conf"}},
      {"wrong user", "root:postgres /d/f\n", {"root:postgres /d/f"}},
      {"numeric owner", "26:26 /d/orphan\n", {"26:26 /d/orphan"}},
      {"lines without a blank are skipped", "garbage\n\n" + ok + "\nroot:root\t/tab-is-no-blank\n", {}},
      {"a leading blank is an empty owner", " postgres:postgres /d/f\n", {" postgres:postgres /d/f"}},
      {"a path with blanks is reported whole",
       ok + " with blanks\nroot:root /d/my dir/a file\n",
       {"root:root /d/my dir/a file"}},
      {"the owner must match exactly",
       "Postgres:Postgres /a\npostgres:postgres2 /b\npostgres:postgres: /c\n",
       {"Postgres:Postgres /a", "postgres:postgres2 /b", "postgres:postgres: /c"}},
      {"three in output order",
       "root:root /c\n" + ok + "\n1:1 /a\nnobody:nogroup /b",
       {"root:root /c", "1:1 /a", "nobody:nogroup /b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake.clear_captures();
    fake.returns("execute_cmd", Value::array({0, c.out, ""}));

    auto status = exit_of([&] { handler_.has_non_postgres_owner(); });

    if (c.reported.empty()) {
      EXPECT_EQ(status, std::nullopt);
      EXPECT_TRUE(fake.logs.empty());
      EXPECT_TRUE(fake.console_lines.empty());
    } else {
      EXPECT_EQ(status, 1);
      // However many lines are wrong, the console gets one general message; the lines themselves
      // go to the log, each indented by two blanks.
      EXPECT_EQ(fake.console_texts("error"), (std::vector<std::string>{S(FILE_PERMISSION_ERROR)}));
      std::vector<std::string> expected{"Files NOT owned by postgres:"};
      for (const auto& line : c.reported) expected.push_back("  " + line);
      EXPECT_EQ(fake.log_texts("error"), expected);
      // index_of gives the position in the journal, so this requires the console message to come
      // before the first error log line.
      EXPECT_LT(fake.index_of("print_error"), fake.index_of("logger.error"));
    }
  }
}

// Each break ends a line and is not part of it.
TEST_F(HandlerTest, OwnershipCheckSplitsLinesAtEveryLineBreak) {
  // If a break were missed, the text would be one line starting with the right owner and the check
  // would pass. For "\r\n" it makes no difference whether an empty line arises in between, since a
  // line without a blank is skipped.
  for (const std::string brk :
       {"\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
    SCOPED_TRACE(::testing::PrintToString(brk));
    fake.logs.clear();
    fake.returns("execute_cmd", Value::array({0, "postgres:postgres /a" + brk + "root:root /b" + brk, ""}));
    EXPECT_EQ(exit_of([&] { handler_.has_non_postgres_owner(); }), 1);
    EXPECT_EQ(fake.log_texts("error"), (std::vector<std::string>{"Files NOT owned by postgres:", "  root:root /b"}));
  }
  // A character that merely looks like a break does not split.
  fake.logs.clear();
  // The tab stays inside the path, so the whole text is one line owned by postgres:postgres and
  // passes.
  fake.returns("execute_cmd", Value::array({0, "postgres:postgres /a\troot:root /b\n", ""}));
  EXPECT_EQ(exit_of([&] { handler_.has_non_postgres_owner(); }), std::nullopt);
}

TEST_F(HandlerTest, OwnershipCheckFailuresEndWithAnErrorLogLineOnly) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&)> script;
    std::optional<int> exit;
    std::vector<std::string> errors;
  } cases[] = {
      {"the command fails",
       [](FakePlatform& f) {
         // The exit status is looked at before the output: the wrongly owned line in it is not
         // reported, only the command's error text.
         f.returns("execute_cmd", Value::array({1, "root:root /x\n", "find: no such dir"}));
       },
       1,
       {"Ownership-check command failed: find: no such dir"}},
      {"the command raises",
       [](FakePlatform& f) { f.throws("execute_cmd", "cannot spawn"); },
       1,
       {"Unexpected error: cannot spawn"}},
      {"the console raises",
       [](FakePlatform& f) {
         f.returns("execute_cmd", Value::array({0, "root:root /x\n", ""}));
         f.throws("print_error", "console gone");
       },
       1,
       {"Unexpected error: console gone"}},
      // An exit requested inside the guarded block passes through unchanged.
      {"the command ends the process", [](FakePlatform& f) { f.exits("execute_cmd", 7); }, 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own fake, so a scripted failure cannot reach the next case. The handler
    // works on whichever platform was loaded last.
    FakePlatform local;
    handler::load(local.platform());
    c.script(local);
    EXPECT_EQ(exit_of([&] { handler_.has_non_postgres_owner(); }), c.exit);
    EXPECT_EQ(local.log_texts("error"), c.errors);
    EXPECT_TRUE(local.console_lines.empty());  // the console line of a raising print_error is never shown
    // The module is unloaded while the local fake still exists, because the fake ends with this
    // pass of the loop.
    handler::unload();
  }
}

}  // namespace
}  // namespace ha::testing
