#include "utilities/ha/platform/local/host/command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/platform/platform_fixture.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/services/supervisor.h"

namespace ha::platform::local::testing {
namespace {

using Clock = std::chrono::steady_clock;

class CommandTest : public PlatformTest {};

TEST_F(CommandTest, ReturnsTheExitCodeAndBothStreams) {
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
  EXPECT_EQ(r.err, std::string(4000000, 'e'));
}

TEST_F(CommandTest, FeedsInputWhileReadingOutput) {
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
  EXPECT_EQ(r.out, "x; touch " + marker + "|b c|d e|");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(CommandTest, SplitsCommandLinesLikeAShell) {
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
  for (const char* bad : {"'open", "\"open", "trailing\\"}) EXPECT_THROW(split_command_line(bad), PlatformError) << bad;
}

TEST_F(CommandTest, PassesSecretsThroughTheEnvironmentAndRunsAsAnAccount) {
  RunResult r = run_command({.argv = {"sh", "-c", "printf %s \"$PGPASSWORD\""}, .env = {{"PGPASSWORD", "s3cret"}}});
  EXPECT_EQ(r.result.out, "s3cret");
  r = run_command({.argv = {"sh", "-c", "id -u; pwd; printf %s \"$HOME\""}, .user = "nobody"});
  EXPECT_EQ(r.result.code, 0) << r.result.err;
  EXPECT_EQ(r.result.out, "65534\n/\n/nonexistent") << r.result.err;
  EXPECT_THROW(run_command({.argv = {"true"}, .user = "no-such-account-here"}), PlatformError);
}

TEST_F(CommandTest, ADetachedCommandIsNotOurChildAndHoldsNoPipe) {
  const std::string listing = dir / "fds";
  auto started = Clock::now();
  CommandResult r =
      platform().host.execute_cmd("ls -l /proc/self/fd/ > " + listing + "; sleep 0.3", {.is_blocking = false});
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(250)) << "the call waited for the command";
  EXPECT_EQ(r.code, 0);

  // No child of ours remains, not even a zombie: the program was adopted.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  for (int i = 0; i < 200 && slurp(listing).find("->") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string fds = slurp(listing);
  EXPECT_NE(fds.find("0 -> /dev/null"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("pipe:"), std::string::npos) << fds;
  EXPECT_EQ(fds.find(settings_file), std::string::npos) << fds;
}

TEST_F(CommandTest, ADetachedRunGivesThePidOfTheProgramInItsOwnSession) {
  RunResult r = run_command({.argv = {"sleep", "5"}, .detach = true});
  ASSERT_GT(r.pid, 0);
  EXPECT_NE(process_start_time(r.pid), 0u);
  EXPECT_EQ(::getsid(r.pid), r.pid);
  ::kill(r.pid, SIGKILL);
  for (int i = 0; i < 200 && process_start_time(r.pid) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(process_start_time(r.pid), 0u);

  r = run_command({.argv = {"/nonexistent/daemon"}, .detach = true});
  EXPECT_EQ(r.result.code, 127);
}

TEST_F(CommandTest, UseShellFalseWithNonBlockingRunsTheWordsDetached) {
  const std::string marker = dir / "detached-marker";
  CommandResult r = platform().host.execute_cmd("touch " + marker, {.is_blocking = false, .use_shell = false});
  EXPECT_EQ(r.code, 0);
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace ha::platform::local::testing
