// The app's own stored defaults: one JSON object in a file of the user's
// config directory, rewritten atomically on every change.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace tvx::platform {

class UserDefaults {
 public:
  explicit UserDefaults(std::string path) : path_(std::move(path)) {}

  // <config dir>/tolvex/defaults.json; nullopt without a config directory.
  static std::optional<UserDefaults> standard();

  // The stored object; nullopt when the file is missing, unreadable or not a
  // JSON object.
  std::optional<json::Value> persistent_domain() const;
  // The stored value under `key`, or nullopt.
  std::optional<json::Value> object(const std::string& key) const;

  // Stores `value` under `key`, keeping the other keys. A file that is not a
  // JSON object is replaced.
  Status set(const std::string& key, const json::Value& value) const;
  // Removes `key`; nothing is written when it is absent.
  Status remove(const std::string& key) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tvx::platform
