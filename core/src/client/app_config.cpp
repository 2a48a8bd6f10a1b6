/*
 * Builds the two app-config addresses for an interface language by reducing the language tag to a
 * short code and putting that code in the file name on the web host.
 */
#include "client/app_config.h"

#include <algorithm>

#include "common/text.h"

namespace tvx::client {

std::string app_config_language_code(std::string_view language) {
  // Without a separator the search gives npos, which min cuts to the full length. "zh-Hans" is cut
  // at index 2 and gives "zh".
  std::string_view head = language.substr(0, std::min(language.find_first_of("_-"), language.size()));
  std::string code(text::trim(head));
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The code becomes part of a URL path: only plain letters get there.
  bool letters = !code.empty() && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  return letters ? code : "en";
}

AppConfigUrls app_config_urls(std::string_view language) {
  const std::string base = std::string("https://") + TOLVEX_WEB_HOST;
  return {base + "/appconfig_" + app_config_language_code(language) + ".json", base + "/appconfig_default.json"};
}

}  // namespace tvx::client
