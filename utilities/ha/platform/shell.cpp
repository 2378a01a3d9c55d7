#include "utilities/ha/platform/shell.h"

#include <cstring>

namespace ha::platform {

namespace {
bool is_plain_word_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         (ch != '\0' && std::strchr("_@%+=:,./-", ch) != nullptr);
}
}  // namespace

std::string shell_quote(const std::string& word) {
  bool plain = !word.empty();
  for (char ch : word) plain = plain && is_plain_word_char(ch);
  if (plain) return word;
  std::string out = "'";
  for (char ch : word) {
    if (ch == '\'')
      out += "'\\''";
    else
      out.push_back(ch);
  }
  out += "'";
  return out;
}

}  // namespace ha::platform
