// The app's own interface language, stored as its "AppleLanguages" default
// and applied at the next launch; "" follows the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user_defaults.h"

namespace tvx::ui {

struct AppLanguage {
  std::string_view code;
  std::string_view name;  // shown verbatim in every language
};
const std::vector<AppLanguage>& app_languages();

// The stored choice: "" without a bundle identifier, a stored domain or a
// non-empty array of texts under "AppleLanguages"; else the best of the
// offered codes for that array ("" when none serves).
std::string preferred_app_language(const std::optional<platform::UserDefaults>& defaults,
                                   const std::string& bundle_identifier);
// A code is stored as a one-element array; "" removes the key.
void set_preferred_app_language(const std::optional<platform::UserDefaults>& defaults, const std::string& choice);

// The same on the app's own defaults and the main bundle.
std::string preferred_app_language();
void set_preferred_app_language(const std::string& choice);
// The choice stored when this run started: read once, on first use.
const std::string& launch_app_language();

// Starts a new instance of this program (no shell, no arguments) and then,
// from the event loop, quits this one, whether or not the start worked.
void relaunch_app();

}  // namespace tvx::ui
