// The model's display texts are localisation keys; the interface installs the
// lookup that turns them into the chosen language. Until then a key is its
// own (Simplified Chinese) text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tvx::app {

using Translator = std::function<std::string(std::string_view key)>;

// Replaces the lookup; an empty function restores the identity. Install it
// before the first line list is read: region names are fixed at parse time.
void set_translator(Translator translator);
std::string tr(std::string_view key);

}  // namespace tvx::app
