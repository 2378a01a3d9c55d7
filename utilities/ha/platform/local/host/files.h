// File primitives of the local platform: whole-file reads, owner-only atomic
// writes, exclusive private files, directories, random names.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace ha::platform::local {

// The local time as YYYYMMDDHHMMSS: the stamp of files and folders kept aside.
std::string file_stamp();
// file_stamp() and six random hexadecimal digits: sortable by time, and unique
// even for two in one second.
std::string unique_file_stamp();

// The whole content of a file; PlatformError naming the path when it cannot be read.
std::string read_file(const std::string& path);

// Replaces `path` with `content` atomically and owner-only: the bytes go to an
// exclusively created, unpredictably named sibling (mode 0600, never through a
// link), are fsynced, and the sibling is renamed over `path`. Readers see the
// old or the new content, never a part, and the file never exists with wider
// permissions. The folder must exist.
void write_private_file(const std::string& path, std::string_view content);

// Creates `path` exclusively, owner-only (0600), never following a link; fails
// when anything exists there already.
void create_private_file(const std::string& path);

// Creates a directory with its missing parents (new ones get `mode`); an
// existing directory is fine, anything else there is an error.
void make_dirs(const std::string& path, mode_t mode = 0700);

// Whether anything is at `path`; a link counts as itself, whatever it names.
bool entry_exists(const std::string& path);

// Removes a file (or link); false when there was nothing to remove.
bool remove_file_if_exists(const std::string& path);

// `count` bytes from the kernel's random source, as lower-case hexadecimal.
std::string random_hex(std::size_t count);

// "text: strerror(errno)" for error messages.
std::string errno_message(const std::string& text, int error);

}  // namespace ha::platform::local
