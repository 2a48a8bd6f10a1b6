// Where the user's files live (XDG base directories) and what the running
// system is.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tvx::platform {

// The user's application-support directory ($XDG_DATA_HOME, else
// ~/.local/share); nullopt when neither can be found.
std::optional<std::string> application_support_dir();
// $XDG_CONFIG_HOME, else ~/.config; nullopt when neither can be found.
std::optional<std::string> config_dir();
// $XDG_RUNTIME_DIR; nullopt when unset.
std::optional<std::string> runtime_dir();
// The temporary directory ($TMPDIR, else /tmp), without a trailing separator.
std::string temporary_dir();
// The user's preferred languages as BCP 47 tags, most preferred first
// ($LANGUAGE, then LC_ALL / LC_MESSAGES / LANG); empty when none is set.
std::vector<std::string> preferred_languages();
// The running system's version as major.minor.patch.
std::string os_version();

}  // namespace tvx::platform
