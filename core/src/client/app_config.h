#pragma once
// Where the app-config document lives on the web host: one per interface
// language, and a default one.

#include <string>
#include <string_view>

namespace tvx::client {

struct AppConfigUrls {
  std::string language;  // "https://<web host>/appconfig_<code>.json"
  std::string fallback;  // "https://<web host>/appconfig_default.json"
};

// The language code is the text before the first "_" or "-", trimmed and
// lower-cased; anything but a-z letters (or nothing) gives "en".
std::string app_config_language_code(std::string_view language);

AppConfigUrls app_config_urls(std::string_view language);

}  // namespace tvx::client
