#include "utilities/ha/platform/local/host/secrets.h"

#include <algorithm>

#include "utilities/ha/platform/consts.h"

namespace ha::platform::local {

void SecretMask::add(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mutex_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.push_back(secret);
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void SecretMask::add_from_config(const Value& config) {
  if (!config.is_object()) return;
  const std::pair<const char*, const char*> entries[] = {
      {POSTGRES_SECTION, PG_PWD}, {MQ_SECTION, MQ_PWD}, {MQ_SECTION, ERLANG_COOKIE}};
  for (const auto& [section, key] : entries) {
    const Value* s = find(config, section);
    if (!s || !s->is_object()) continue;
    const Value* v = find(*s, key);
    if (!v || is_absent(*v)) continue;
    add(v->is_string() ? v->get<std::string>() : text_form(*v));
  }
}

std::string SecretMask::apply(std::string text) const {
  std::lock_guard lock(mutex_);
  for (const auto& secret : secrets_) {
    for (std::size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + std::string_view(kMask).size()))
      text.replace(pos, secret.size(), kMask);
  }
  return text;
}

}  // namespace ha::platform::local
