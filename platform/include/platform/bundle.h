// The program's bundle: Info.json beside the executable holds what the other
// platform keeps in a property list (display name, version, bundle keys).
#pragma once

#include <optional>
#include <string>

#include "common/json.h"

namespace tvx::platform {

class Bundle {
 public:
  // The running program's bundle, read once.
  static const Bundle& main();

  // The bundle whose Info.json lies in `dir`. A missing or unreadable file,
  // or one that is not a JSON object, gives an Info without any key.
  static Bundle load(std::string dir);

  explicit Bundle(std::string dir, json::Value info) : dir_(std::move(dir)), info_(std::move(info)) {}
  // The Info value under `key`, or nullopt.
  std::optional<json::Value> info_value(const std::string& key) const;
  // The Info value under `key` when it is text.
  std::optional<std::string> info_string(const std::string& key) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  json::Value info_;
};

}  // namespace tvx::platform
