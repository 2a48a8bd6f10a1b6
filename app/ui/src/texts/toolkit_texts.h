// The toolkit's own texts (the context menus of fields and selectable text)
// in the language the app runs in, from the system's Qt translations.
#pragma once

#include <string>

namespace tvx::ui {

// The base name of the toolkit's translation for one of the bundle's
// localisations ("" for English, whose texts the toolkit has built in).
std::string toolkit_translation_name(const std::string& localization);

// Installs that translation into the running application; false when it is
// needed and the system has none (the toolkit's English texts stay).
bool install_toolkit_translation(const std::string& localization);

}  // namespace tvx::ui
