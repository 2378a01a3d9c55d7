// The operator's console: messages on standard error with a prefix, answers
// read from standard input, and plain lines on standard output.
#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utilities/ha/platform/common.h"
#include "utilities/ha/platform/local/host/logging.h"

namespace ha::platform::local {

inline constexpr const char* kDefaultYesNoQuestion = "Do you want to continue? [yes/no]:";

class LocalConsole : public Console {
 public:
  LocalConsole(Logging& logging, std::istream& in, std::ostream& out, std::ostream& err);
  explicit LocalConsole(Logging& logging);  // the process's own streams

  void print_error(const std::string& text) override;
  void print_warning(const std::string& text) override;
  void print_note(const std::string& text) override;
  // Shows the warning, then the question, and reads one line; the answer has
  // its surrounding blanks removed, and is empty at end of input.
  std::string take_yes_no_input(const std::optional<std::string>& warning,
                                const std::optional<std::string>& validation_msg = {}) override;
  void write_stdout(const std::string& text) override;
  std::shared_ptr<spdlog::logger> get_ha_logger(const std::string& module_name) override;

 private:
  void line(std::ostream& stream, const char* prefix, const std::string& text);

  Logging& logging_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  std::mutex mutex_;
};

// Text from elsewhere (another node's record) made safe to show on a
// terminal: control characters (C0, DEL and C1) and bytes that are no UTF-8
// come out as escapes (\n, \x1b, \u009b), and a backslash doubled,
// so that nothing in it can move the cursor, change colours or pass as
// another line of the table.
std::string shown_on_terminal(const std::string& text);

}  // namespace ha::platform::local
