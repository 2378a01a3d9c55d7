// How operations end besides returning.
#pragma once

#include <stdexcept>
#include <string>

namespace ha::platform {

// Ends the whole process with `status`. Deliberately not a std::exception, so
// that no guard written as `catch (const std::exception&)` can swallow it: an
// exit requested anywhere ends the operation at once. The host turns it into
// the process's exit status.
struct ProcessExit {
  int status;
};

[[noreturn]] inline void exit_process(int status) { throw ProcessExit{status}; }

// Base of every error raised by a platform operation.
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A database error (connection, query, constraint). Guards limited to
// database errors catch this type only.
class DBAPIError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// The handler was used before a successful load.
class NotLoaded : public std::logic_error {
 public:
  NotLoaded() : std::logic_error("the HA handler is not loaded") {}
};

}  // namespace ha::platform
