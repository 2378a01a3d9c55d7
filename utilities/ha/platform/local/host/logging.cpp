#include "utilities/ha/platform/local/host/logging.h"

#include <fcntl.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/files.h"

namespace ha::platform::local {

namespace {

constexpr mode_t kLogMode = 0600;

class MaskingSink : public spdlog::sinks::sink {
 public:
  MaskingSink(std::shared_ptr<spdlog::sinks::sink> inner, std::shared_ptr<SecretMask> secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {}

  void log(const spdlog::details::log_msg& msg) override {
    std::string masked = secrets_->apply(std::string(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(masked);
    inner_->log(copy);
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    inner_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
  std::shared_ptr<SecretMask> secrets_;
};

spdlog::level::level_enum level_of(const std::string& level) {
  if (level == "info") return spdlog::level::info;
  if (level == "warning") return spdlog::level::warn;
  if (level == "error") return spdlog::level::err;
  return spdlog::level::debug;
}

std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::string& path) {
  spdlog::file_event_handlers handlers;
  // The file is made here with its mode, not left to fopen and the umask; a
  // link in its place is refused.
  handlers.before_open = [](const spdlog::filename_t& filename) {
    auto folder = std::filesystem::path(filename).parent_path();
    if (!folder.empty()) make_dirs(folder.string(), 0750);
    int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kLogMode);
    if (fd < 0) throw PlatformError(errno_message("cannot open the HA log " + filename, errno));
    int rc = ::fchmod(fd, kLogMode);
    int error = errno;
    ::close(fd);
    if (rc != 0) throw PlatformError(errno_message("cannot set the mode of the HA log " + filename, error));
  };
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    int fd = ::fileno(file);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  };
  try {
    return std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false, handlers);
  } catch (const spdlog::spdlog_ex& e) {
    throw PlatformError(std::string("cannot open the HA log: ") + e.what());
  }
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> masking_sink(std::shared_ptr<spdlog::sinks::sink> inner,
                                                  std::shared_ptr<SecretMask> secrets) {
  return std::make_shared<MaskingSink>(std::move(inner), std::move(secrets));
}

Logging::Logging(std::string log_file, std::string level, std::shared_ptr<SecretMask> secrets)
    : log_file_(std::move(log_file)), level_(level_of(level)), secrets_(std::move(secrets)) {}

std::shared_ptr<spdlog::logger> Logging::get(const std::string& module_name) {
  std::lock_guard lock(mutex_);
  auto it = loggers_.find(module_name);
  if (it != loggers_.end()) return it->second;
  if (!sink_) {
    sink_ = masking_sink(open_log_file(log_file_), secrets_);
    sink_->set_pattern("%Y-%m-%d %H:%M:%S.%e %P [%n] [%l] %v");
  }
  // Kept out of spdlog's registry: every platform has loggers of its own.
  auto logger = std::make_shared<spdlog::logger>(module_name, sink_);
  logger->set_level(level_);
  logger->flush_on(spdlog::level::trace);
  loggers_.emplace(module_name, logger);
  return logger;
}

}  // namespace ha::platform::local
