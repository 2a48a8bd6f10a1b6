// The VPN profiles file: {"version":1,"profiles":[...]} in stored order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/provider.h"

namespace tvx::platform::vpn {

struct ProfileRecord {
  std::string id;
  std::string localized_description;
  bool enabled = false;
  bool on_demand_enabled = false;
  std::optional<ProviderProtocol> protocol;
};

Result<std::vector<ProfileRecord>> parse_profiles(const std::string& text);
std::string serialize_profiles(const std::vector<ProfileRecord>& profiles);

// A missing file holds no profiles; an unreadable or malformed one is an error
// (and is left as it is).
Result<std::vector<ProfileRecord>> read_profiles(const std::string& path);
// Replaces the file atomically, readable by us alone.
Status write_profiles(const std::string& path, const std::vector<ProfileRecord>& profiles);

}  // namespace tvx::platform::vpn
