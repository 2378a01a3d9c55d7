// The secrets this node knows (database and broker passwords, the Erlang
// cookie), so that no log line ever carries one.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "utilities/ha/platform/value.h"

namespace ha::platform::local {

inline constexpr const char* kMask = "********";

class SecretMask {
 public:
  void add(const std::string& secret);
  // The secrets a NodeConfig holds: PG_PWD, MQ_PWD and ERLANG_COOKIE.
  void add_from_config(const Value& config);
  // `text` with every known secret replaced by kMask.
  std::string apply(std::string text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;  // longest first, so a secret holding another is masked whole
};

}  // namespace ha::platform::local
