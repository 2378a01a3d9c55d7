// The secrets this node knows (the passwords, keys and cookies of its
// configuration and of the nodes it talks to), so that no log line ever
// carries one.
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
  // Every secret a NodeConfig holds: the value of each key, in any section
  // and at any depth, named as a password, key, cookie, secret or token
  // (PG_PWD, MQ_PWD, ERLANG_COOKIE, the search service's es_pwd, ...).
  void add_from_config(const Value& config);
  // `text` with every known secret replaced by kMask.
  std::string apply(std::string text) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;  // longest first, so a secret holding another is masked whole
};

}  // namespace ha::platform::local
