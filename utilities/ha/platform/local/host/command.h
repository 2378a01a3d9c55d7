// Running programs on the node.
//
// Everything runs from an argument vector with execve, never through a shell
// unless the caller asks for "/bin/sh -c" itself. The child gets a clean
// signal state and no descriptor but its three standard ones. Secrets reach a
// child through its environment or its standard input, never its arguments.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/platform/common.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/shell.h"

namespace ha::platform::local {

struct Command {
  std::vector<std::string> argv;
  // Set in the child's environment, over what it inherits (PGPASSWORD, HOME, ...).
  std::vector<std::pair<std::string, std::string>> env;
  // Run as this account (its uid, gid and groups), in an environment of its
  // own: PATH and the locale (LANG, LANGUAGE, LC_*) from ours, HOME, USER and
  // LOGNAME of the account, and `env`; nothing else of ours.
  std::optional<std::string> user;
  // Working directory; with `user` and none given, the account's home.
  std::optional<std::string> cwd;
  // Written to the child's standard input, which is then closed; without it
  // the child reads /dev/null.
  std::optional<std::string> input;
  // Do not wait: the program runs in a session of its own, is not our child
  // (so it never becomes our zombie), and holds none of our pipes; its output
  // goes to /dev/null or to `output_file`.
  bool detach = false;
  // Standard output and error are appended to this file (created owner-only)
  // instead of being read back. For programs that leave daemons behind, which
  // would otherwise hold our pipes open.
  std::optional<std::string> output_file;
  // Seconds a blocking run may take; command_time_limit() when not given.
  // Past it the program is ended (SIGTERM, then SIGKILL) and the run fails
  // with CommandTimedOut.
  std::optional<double> time_limit;
};

// The time limits of blocking runs, in seconds: the ordinary one, and the
// one of runs that copy a database or run a whole operation on another node.
// The node's settings set them (COMMAND_TIMEOUT, LONG_COMMAND_TIMEOUT) when
// its platform is made; these are the defaults until then.
inline constexpr double kDefaultCommandTimeout = 900;
inline constexpr double kDefaultLongCommandTimeout = 43200;
void set_command_time_limits(double ordinary, double long_running);
double command_time_limit();
double long_command_time_limit();

// While it lives, blocking runs of this thread that name no limit of their
// own get at most `seconds`: for a step that must not hold its operation as
// long as an ordinary command may run (a service start a failover waits for).
class CommandTimeCap {
 public:
  explicit CommandTimeCap(double seconds);
  ~CommandTimeCap();
  CommandTimeCap(const CommandTimeCap&) = delete;
  CommandTimeCap& operator=(const CommandTimeCap&) = delete;

 private:
  double previous_;
};

// A blocking run that did not end within its time limit.
class CommandTimedOut : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// What a run gave back. A blocking run waits for the program (within its
// time limit) and reads its
// standard output and error together. A program killed by signal N gives code
// 128 + N; a program that cannot be started gives 127 and the reason in `err`.
// A detached run gives code 0 once the program has started, and its pid.
struct RunResult {
  CommandResult result;
  pid_t pid = -1;
};

RunResult run_command(const Command& command);

// Splits a command line into words as a POSIX shell would, without expanding
// anything: blanks separate words, quotes and backslashes keep text together.
// PlatformError on an unterminated quote.
std::vector<std::string> split_command_line(const std::string& line);

// The command line as a shell would read it back (for logs and messages).
std::string quote_command_line(const std::vector<std::string>& argv);
using ha::platform::shell_quote;

}  // namespace ha::platform::local
