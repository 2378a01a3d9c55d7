// The handler's module state and the helpers its units share. Internal.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "utilities/ha/handler/handler.h"

namespace ha::handler {

using namespace ha::platform;

// Everything the handler keeps for the life of the process.
struct Module {
  Platform& p;
  std::string share_common_files_cmd;
  std::shared_ptr<spdlog::logger> logger;
  bool rollback_executed_at_least_once = false;
  std::string join_mq_default_backup_dir;
};

// The loaded module; NotLoaded when there is none.
Module& M();
inline Platform& P() { return M().p; }
inline Constants& C() { return M().p.consts; }

// One text per log line; the text is never used as a format template.
void log_debug(const std::string& text);
void log_info(const std::string& text);
void log_warning(const std::string& text);
void log_error(const std::string& text);

inline std::string S(std::string_view v) { return std::string(v); }

// Placeholder for an operation that this build does not provide yet: raises, never reports success.
[[noreturn]] void not_built(const char* op);

}  // namespace ha::handler
