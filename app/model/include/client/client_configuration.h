// What the core handle is created from: the data directory and three facts
// about the app and the system, each with the fallback the app promises.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace tvx::platform {
class Bundle;
}

namespace tvx::app {

// The sources of the configuration, read from the system by
// system_client_environment() and given directly by tests.
struct ClientEnvironment {
  std::optional<std::string> application_support_dir;
  std::string temporary_dir;
  std::optional<std::string> short_version;  // the bundle's version text, if any
  std::string os_version;
  std::vector<std::string> preferred_languages;
};

// The system's directories and languages with `bundle`'s version.
ClientEnvironment system_client_environment(const platform::Bundle& bundle);

inline constexpr const char* kDataDirName = "TolvexMacKelm";

// The application-support directory, else the temporary one, joined with
// "TolvexMacKelm"; an explicit directory is used unchanged.
std::string resolve_data_dir(const ClientEnvironment& env, const std::optional<std::string>& explicit_dir);

// The four-key object passed to the core: "data_dir", "app_version",
// "os_version", "language", all texts.
json::Value client_configuration(const ClientEnvironment& env, const std::optional<std::string>& explicit_dir);

}  // namespace tvx::app
