// The record of installed tunnels: bundle id -> executable and version.
#pragma once

#include <map>
#include <string>

#include "common/result.h"
#include "platform/vpn_system.h"

namespace tvx::platform::vpn {

struct InstalledExtension {
  std::string executable;
  std::string version;
  bool operator==(const InstalledExtension&) const = default;
};

using Registry = std::map<std::string, InstalledExtension>;

// A missing file is an empty registry.
Result<Registry> read_registry(const std::string& path);
Status record_extension(const std::string& path, const std::string& bundle_id, InstalledExtension entry);

}  // namespace tvx::platform::vpn
