#include "utilities/ha/platform/local/host/console.h"

#include <iostream>

namespace ha::platform::local {

namespace {

// The answer as typed, without its line end: the operations decide what an
// answer means (a takeover declines " yes" on purpose), so nothing is trimmed.
std::string without_line_end(std::string s) {
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

}  // namespace

LocalConsole::LocalConsole(Logging& logging, std::istream& in, std::ostream& out, std::ostream& err)
    : logging_(logging), in_(in), out_(out), err_(err) {}

LocalConsole::LocalConsole(Logging& logging) : LocalConsole(logging, std::cin, std::cout, std::cerr) {}

void LocalConsole::line(std::ostream& stream, const char* prefix, const std::string& text) {
  std::lock_guard lock(mutex_);
  stream << prefix << text << std::endl;
}

void LocalConsole::print_error(const std::string& text) { line(err_, "ERROR: ", text); }
void LocalConsole::print_warning(const std::string& text) { line(err_, "WARNING: ", text); }
void LocalConsole::print_note(const std::string& text) { line(err_, "NOTE: ", text); }

std::string LocalConsole::take_yes_no_input(const std::optional<std::string>& warning,
                                            const std::optional<std::string>& validation_msg) {
  if (warning) print_warning(*warning);
  {
    std::lock_guard lock(mutex_);
    // The question stays on the line the answer is typed on.
    err_ << validation_msg.value_or(kDefaultYesNoQuestion) << " " << std::flush;
  }
  std::string answer;
  if (!std::getline(in_, answer)) {
    std::lock_guard lock(mutex_);
    err_ << std::endl;
    return "";
  }
  return without_line_end(answer);
}

void LocalConsole::write_stdout(const std::string& text) {
  std::lock_guard lock(mutex_);
  out_ << text << std::endl;
}

std::shared_ptr<spdlog::logger> LocalConsole::get_ha_logger(const std::string& module_name) {
  return logging_.get(module_name);
}

}  // namespace ha::platform::local
