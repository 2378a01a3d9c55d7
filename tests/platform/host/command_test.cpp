/*
 * Runs real programs through the host's execute_cmd and through run_command, and checks what comes
 * back: exit codes, both output streams, the environment, time limits and detached starts. A
 * command given as one line goes through a shell unless use_shell is false, while a list of words
 * is started as it stands. Where a result can't be read from the reply, the tests look for its
 * traces: a marker file, a descriptor listing, waitpid or a process start time. Time limits and
 * environment variables belong to the test process itself, so a test that changes them puts them
 * back before later tests run.
 */
#include "utilities/ha/platform/local/host/command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "tests/platform/platform_fixture.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/services/supervisor.h"

namespace ha::platform::local::testing {
namespace {

using Clock = std::chrono::steady_clock;

class CommandTest : public PlatformTest {};

TEST_F(CommandTest, ReturnsTheExitCodeAndBothStreams) {
  // A program ended by a signal is reported the way a shell does it, as 128 plus the signal
  // number: SIGTERM is 15, so the third case expects 143, along with the x printed before the
  // kill. An err of "?" marks a message whose wording depends on the shell and is not compared.
  struct Case {
    std::string line;
    int code;
    std::string out, err;
  } cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"exit 3", 3, "", ""},
      {"printf x; kill -TERM $$", 128 + SIGTERM, "x", ""},
      {"exec /nonexistent/program", 127, "", "?"},
  };
  for (const auto& c : cases) {
    CommandResult r = platform().host.execute_cmd(c.line, {.ignore_failure = true});
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
    if (c.err != "?") {
      EXPECT_EQ(r.err, c.err) << c.line;
    }
  }
}

// No shell is involved for a list of words, so the launcher itself has to turn a failed start into
// 127 and put the reason in err. The first program is named by its path, the second has to be
// searched for.
TEST_F(CommandTest, AProgramThatCannotStartGives127AndTheReason) {
  CommandResult r = platform().host.execute_cmd(std::vector<std::string>{"/nonexistent/program", "x"}, {});
  EXPECT_EQ(r.code, 127);
  EXPECT_NE(r.err.find("/nonexistent/program"), std::string::npos) << r.err;
  r = platform().host.execute_cmd(std::vector<std::string>{"no-such-command-anywhere"}, {});
  EXPECT_EQ(r.code, 127);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
}

TEST_F(CommandTest, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
  // Each stream holds far more than a pipe buffer, and the child fills
  // stderr first: reading one stream at a time would hang.
  const std::string line =
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; "
      "head -c 1000000 /dev/zero | tr '\\0' e >&2";
  CommandResult r = platform().host.execute_cmd(line, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, std::string(2000000, 'o'));
  // The child writes 3000000 bytes to stderr, then 2000000 to stdout, then 1000000 more to stderr.
  // The reader must therefore come back to a stream it has already read from, and join 3000000 +
  // 1000000 bytes in order.
  EXPECT_EQ(r.err, std::string(4000000, 'e'));
}

TEST_F(CommandTest, FeedsInputWhileReadingOutput) {
  // cat starts writing before it has read all its input. With 3000000 bytes on each side, a runner
  // that sent the whole input before reading would block on a full pipe, and so would cat.
  std::string big(3000000, 'i');
  RunResult r = run_command({.argv = {"cat"}, .input = big});
  EXPECT_EQ(r.result.code, 0);
  EXPECT_EQ(r.result.out.size(), big.size());
  EXPECT_EQ(r.result.out, big);
  // A child that reads nothing does not take the process down with SIGPIPE.
  r = run_command({.argv = {"true"}, .input = big});
  EXPECT_EQ(r.result.code, 0);
}

TEST_F(CommandTest, ShellMetacharactersInAnArgumentRunNothingElse) {
  // The marker is the probe: the word below tries to create it by a separator, a substitution,
  // backticks and a redirection, so if a shell interpreted even one of them the file would exist.
  const std::string marker = dir / "ran";
  const std::string word =
      "a; touch " + marker + " && $(touch " + marker + ") `touch " + marker + "` | '\" > " + marker;
  CommandResult r = platform().host.execute_cmd(std::vector<std::string>{"printf", "%s", word}, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, word);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Without a shell a line is split into words, and quotes keep one together.
  r = platform().host.execute_cmd("printf '%s|' 'x; touch " + marker + "' \"b c\" d\\ e", {.use_shell = false});
  EXPECT_EQ(r.code, 0);
  // printf repeats its format until the arguments run out, so each word ends in a bar. Three bars
  // show three words, and that the single quotes, the double quotes and the escaped space each
  // kept a word whole.
  EXPECT_EQ(r.out, "x; touch " + marker + "|b c|d e|");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CommandTest, SplitsCommandLinesLikeAShell) {
  // Quotes and backslashes are removed, and pieces that touch form one word, so a'b'"c"d gives
  // abcd. An empty pair of quotes still counts as a word, while an empty line gives none.
  // Operators and substitutions such as ;|& have no meaning here and stay plain text.
  struct Case {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {"vqadm ha add-command --nodeId PRIMARY_NODE --target-node-id n1",
       {"vqadm", "ha", "add-command", "--nodeId", "PRIMARY_NODE", "--target-node-id", "n1"}},
      {"'a b' \"c 'd'\" e\\ f ''", {"a b", "c 'd'", "e f", ""}},
      {"\"x\\\"y\\\\z\\$\"", {"x\"y\\z$"}},
      {"a'b'\"c\"d", {"abcd"}},
      {"$(x) ;|&", {"$(x)", ";|&"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;
  // A quote left open or a backslash with nothing after it is an error. Guessing the end of the
  // word could run a different command from the one written.
  for (const char* bad : {"'open", "\"open", "trailing\\"}) EXPECT_THROW(split_command_line(bad), PlatformError) << bad;
}

TEST_F(CommandTest, PassesSecretsThroughTheEnvironmentAndRunsAsAnAccount) {
  // The argument list holds just the variable's name. The child's shell expands it, so the output
  // shows that the value travelled in the environment and not in argv, where other users could see
  // it.
  RunResult r = run_command({.argv = {"sh", "-c", "printf %s \"$PGPASSWORD\""}, .env = {{"PGPASSWORD", "s3cret"}}});
  EXPECT_EQ(r.result.out, "s3cret");
  r = run_command({.argv = {"sh", "-c", "id -u; pwd; printf %s \"$HOME\""}, .user = "nobody"});
  EXPECT_EQ(r.result.code, 0) << r.result.err;
  // The three parts are the uid, the working directory and HOME of the account. A run as another
  // user must not stay in the caller's directory or keep the caller's home. The values are those
  // that Debian-like systems give to nobody.
  EXPECT_EQ(r.result.out, "65534\n/\n/nonexistent") << r.result.err;
  // An unknown account throws instead of giving an exit code, so it can't be mistaken for a
  // failure of the program.
  EXPECT_THROW(run_command({.argv = {"true"}, .user = "no-such-account-here"}), PlatformError);
}

TEST_F(CommandTest, AProgramRunAsAnotherAccountGetsOnlyAMinimalEnvironment) {
  // Root's own environment: credentials, library paths, our settings.
  const std::pair<const char*, const char*> ours[] = {{"PGPASSWORD", "root-only-pw"},
                                                      {"LD_PRELOAD", "/tmp/evil.so"},
                                                      {"ZELVO_TEST_MARK", "ours"},
                                                      {"LANG", "C.UTF-8"},
                                                      {"LC_MESSAGES", "C"}};
  for (const auto& [name, value] : ours) ::setenv(name, value, 1);
  RunResult r = run_command({.argv = {"env"}, .env = {{"RABBITMQ_CONF_ENV_FILE", "/etc/x.conf"}}, .user = "nobody"});
  // Removed before the first assertion, because a failing ASSERT_EQ returns from the test at once
  // and would leave these variables set for the tests after it.
  for (const auto& [name, value] : ours) ::unsetenv(name);
  ASSERT_EQ(r.result.code, 0) << r.result.err;
  std::vector<std::string> names;
  std::istringstream lines(r.result.out);
  for (std::string line; std::getline(lines, line);) names.push_back(line.substr(0, line.find('=')));
  // env prints variables in no promised order, so both lists are sorted and compared as a whole.
  // An extra name fails the test just as a missing one does.
  std::sort(names.begin(), names.end());
  // The locale variables are let through, the variable passed in .env is added, and HOME, LOGNAME
  // and USER describe the new account. PATH is expected when this process has one.
  std::vector<std::string> expected = {"HOME", "LANG", "LC_MESSAGES", "LOGNAME", "RABBITMQ_CONF_ENV_FILE", "USER"};
  if (std::getenv("PATH")) expected.push_back("PATH");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << r.result.out;
  EXPECT_NE(r.result.out.find("USER=nobody\n"), std::string::npos) << r.result.out;
  EXPECT_NE(r.result.out.find("LANG=C.UTF-8\n"), std::string::npos) << r.result.out;

  // Our own programs keep our environment.
  ::setenv("ZELVO_TEST_MARK", "ours", 1);
  r = run_command({.argv = {"sh", "-c", "printf %s \"$ZELVO_TEST_MARK\""}});
  ::unsetenv("ZELVO_TEST_MARK");
  EXPECT_EQ(r.result.out, "ours");
}

TEST_F(CommandTest, ABlockingRunPastItsTimeLimitIsEndedAndFailsNamingTheCommand) {
  const std::string log = dir / "out.log";
  // Each case blocks a runner at a different place. Ignoring SIGTERM calls for a stronger signal.
  // An input of 1 << 20 bytes, 1048576, overfills the pipe, so the limit must also hold while
  // writing. In the last case the shell exits at once, but its background sleep keeps the pipes
  // open and end of file does not come.
  const struct {
    const char* what;
    Command command;
  } cases[] = {
      {"a program that hangs", {.argv = {"sleep", "30"}}},
      {"one that ignores SIGTERM", {.argv = {"sh", "-c", "trap '' TERM; sleep 30; sleep 30"}}},
      {"one that waits for input", {.argv = {"sleep", "30"}, .input = std::string(1 << 20, 'x')}},
      {"one whose output goes to a file", {.argv = {"sleep", "30"}, .output_file = log}},
      {"one that left a process holding our pipes", {.argv = {"sh", "-c", "sleep 30 & echo started"}}},
  };
  for (const auto& c : cases) {
    Command command = c.command;
    command.time_limit = 0.5;
    const auto start = Clock::now();
    try {
      run_command(command);
      ADD_FAILURE() << c.what << " was not ended";
    } catch (const CommandTimedOut& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("the command " + quote_command_line(command.argv)), std::string::npos) << message;
      EXPECT_NE(message.find("did not finish within 0.5 seconds and was ended"), std::string::npos) << message;
    }
    // The bound lies well below the 30 seconds of the sleeps, so passing it shows that the run was
    // cut short and did not just finish. The slack allows for a slow machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << c.what;
    int status = 0;
    // With WNOHANG, waitpid returns 0 for a running child and a pid for a zombie. A result of -1
    // therefore means that this process has no children left.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << c.what << ": a child was left unreaped";
  }
  // Within its limit a run is as before.
  RunResult r = run_command({.argv = {"sh", "-c", "sleep 0.2; echo done"}, .time_limit = 5});
  EXPECT_EQ(r.result.code, 0);
  EXPECT_EQ(r.result.out, "done\n");
}

TEST_F(CommandTest, ATimeCapBoundsTheRunsOfItsOwnThreadWhileItLives) {
  const double before = command_time_limit();
  {
    CommandTimeCap cap(0.5);
    EXPECT_EQ(command_time_limit(), 0.5);
    {
      CommandTimeCap looser(60);  // a cap inside a tighter one does not widen it
      EXPECT_EQ(command_time_limit(), 0.5);
    }
    // This command names no limit, so it falls under the 0.5 seconds of the outer cap.
    EXPECT_THROW(run_command({.argv = {"sleep", "30"}}), CommandTimedOut);
    // A run that names its own limit keeps it; other threads are not capped.
    EXPECT_EQ(run_command({.argv = {"sh", "-c", "sleep 1; echo done"}, .time_limit = 10}).result.out, "done\n");
    // std::launch::async forces a new thread. A deferred task would run inside get() on this
    // thread and see the cap of 0.5.
    EXPECT_EQ(std::async(std::launch::async, [] { return command_time_limit(); }).get(), before);
  }
  EXPECT_EQ(command_time_limit(), before);
}

TEST_F(CommandTest, TheNodesSettingsGiveTheTimeLimitOfItsCommands) {
  Value doc = settings_document(dir);
  doc["COMMAND_TIMEOUT"] = 1;
  doc["LONG_COMMAND_TIMEOUT"] = 7200;
  write_yaml_file(settings_file, doc);
  // Loading the settings is what puts the two limits in force, so the file must be written before
  // this call.
  local();
  EXPECT_EQ(command_time_limit(), 1);
  EXPECT_EQ(long_command_time_limit(), 7200);
  try {
    platform().host.execute_cmd(std::vector<std::string>{"sleep", "30"}, {});
    ADD_FAILURE() << "not ended";
  } catch (const CommandTimedOut& e) {
    EXPECT_NE(std::string(e.what()).find("the command sleep 30 did not finish within 1 second"), std::string::npos)
        << e.what();
  }
  // Puts the defaults back, so that the limit of 1 second does not carry over to later tests in
  // this process.
  set_command_time_limits(kDefaultCommandTimeout, kDefaultLongCommandTimeout);
}

TEST_F(CommandTest, ADetachedCommandIsNotOurChildAndHoldsNoPipe) {
  const std::string listing = dir / "fds";
  auto started = Clock::now();
  CommandResult r =
      platform().host.execute_cmd("ls -l /proc/self/fd/ > " + listing + "; sleep 0.3", {.is_blocking = false});
  // The command sleeps for 0.3 seconds, so a call that returns within 250 ms can't have waited for
  // it.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(250)) << "the call waited for the command";
  EXPECT_EQ(r.code, 0);

  // No child of ours remains, not even a zombie: the program was adopted.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // The call returned before the command was done, so its listing is polled for up to 200 times 10
  // ms, about 2 seconds.
  for (int i = 0; i < 200 && slurp(listing).find("->") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string fds = slurp(listing);
  EXPECT_NE(fds.find("0 -> /dev/null"), std::string::npos) << fds;
  // An inherited pipe would keep its reader from seeing end of file for as long as the detached
  // program lives.
  EXPECT_EQ(fds.find("pipe:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find(settings_file), std::string::npos) << fds;
}

TEST_F(CommandTest, ADetachedRunGivesThePidOfTheProgramInItsOwnSession) {
  RunResult r = run_command({.argv = {"sleep", "5"}, .detach = true});
  ASSERT_GT(r.pid, 0);
  EXPECT_NE(process_start_time(r.pid), 0u);
  // A process whose session id equals its own pid leads that session, so it is cut off from the
  // session of the caller.
  EXPECT_EQ(::getsid(r.pid), r.pid);
  ::kill(r.pid, SIGKILL);
  // The program is not our child, so waitpid can't tell when it is gone. A start time of 0 serves
  // as the sign instead.
  for (int i = 0; i < 200 && process_start_time(r.pid) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(process_start_time(r.pid), 0u);

  // Even a detached start reports that the program could not be executed, though nobody waits for
  // the program itself.
  r = run_command({.argv = {"/nonexistent/daemon"}, .detach = true});
  EXPECT_EQ(r.result.code, 127);
}

TEST_F(CommandTest, UseShellFalseWithNonBlockingRunsTheWordsDetached) {
  const std::string marker = dir / "detached-marker";
  CommandResult r = platform().host.execute_cmd("touch " + marker, {.is_blocking = false, .use_shell = false});
  EXPECT_EQ(r.code, 0);
  // Code 0 says that touch was started, not that it has finished, hence the polling.
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace ha::platform::local::testing
