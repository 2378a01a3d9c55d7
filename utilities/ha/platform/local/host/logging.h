// The HA log: one file shared by every module's logger, created owner-only,
// with the node's known secrets masked out of every line.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "utilities/ha/platform/local/host/secrets.h"

namespace ha::platform::local {

class Logging {
 public:
  // `level` is debug, info, warning or error.
  Logging(std::string log_file, std::string level, std::shared_ptr<SecretMask> secrets);

  // The logger of that module. The log file is opened on the first call; an
  // error there (a folder that cannot be made, a link in the file's place)
  // passes to the caller.
  std::shared_ptr<spdlog::logger> get(const std::string& module_name);

  SecretMask& secrets() { return *secrets_; }
  const std::string& log_file() const { return log_file_; }

 private:
  std::string log_file_;
  spdlog::level::level_enum level_;
  std::shared_ptr<SecretMask> secrets_;
  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers_;
};

// A sink that masks the known secrets in each message before `inner` formats
// and writes it. Exposed for tests that capture log lines.
std::shared_ptr<spdlog::sinks::sink> masking_sink(std::shared_ptr<spdlog::sinks::sink> inner,
                                                  std::shared_ptr<SecretMask> secrets);

}  // namespace ha::platform::local
