#include "utilities/ha/platform/local/host/console.h"

#include <fmt/format.h>

#include <iostream>

namespace ha::platform::local {

namespace {

// The answer as typed, without its line end: the operations decide what an
// answer means (a takeover declines " yes" on purpose), so nothing is trimmed.
std::string without_line_end(std::string s) {
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

// The length of the UTF-8 sequence starting at `at` when it is a valid one
// (no overlong form, no surrogate, at most U+10FFFF), else 0.
std::size_t utf8_length(const std::string& s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  if (lead < 0xc2 || lead > 0xf4 || at + length > s.size()) return 0;
  char32_t code = lead & (0xff >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3f);
  }
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10ffff ||
      (code >= 0xd800 && code <= 0xdfff))
    return 0;
  return length;
}

}  // namespace

std::string shown_on_terminal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (std::size_t length = utf8_length(text, i); length == 0) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (c == 0xc2 && next < 0xa0)  // U+0080 to U+009F, the C1 controls
        out += fmt::format("\\u{:04x}", next);
      else
        out.append(text, i, length);
      i += length;
      continue;
    }
    ++i;
  }
  return out;
}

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
