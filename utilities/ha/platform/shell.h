// Quoting for the few command lines that go through a POSIX shell.
#pragma once

#include <string>

namespace ha::platform {

// `word` as one word of a shell line: unchanged when it is plainly one word
// (letters, digits and _@%+=:,./-), otherwise single-quoted. The empty word is ''.
std::string shell_quote(const std::string& word);

}  // namespace ha::platform
