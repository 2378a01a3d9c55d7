#include "utilities/ha/platform/local/host/secrets.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ha::platform::local {

void SecretMask::add(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard lock(mutex_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.push_back(secret);
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

namespace {

bool ends_with(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Keys that hold a password, a key or a cookie, in every section: pg_pwd,
// mq_pwd, es_pwd, erlang_cookie, and what other sections name alike
// (archival_password, api_key, secret, token).
bool is_secret_key(std::string key) {
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (key.find("password") != std::string::npos || key.find("passwd") != std::string::npos) return true;
  for (std::string_view word : {"pwd", "secret", "cookie", "key", "token"})
    if (key == word || ends_with(key, std::string("_") + std::string(word))) return true;
  return false;
}

void add_secrets_of(SecretMask& mask, const Value& value, bool secret) {
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) add_secrets_of(mask, item, secret || is_secret_key(key));
  } else if (value.is_array()) {
    for (const auto& item : value) add_secrets_of(mask, item, secret);
  } else if (secret && value.is_string()) {
    mask.add(value.get<std::string>());
  } else if (secret && value.is_number()) {
    mask.add(text_form(value));
  }
}

}  // namespace

void SecretMask::add_from_config(const Value& config) {
  if (config.is_object()) add_secrets_of(*this, config, false);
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
