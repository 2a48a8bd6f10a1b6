// The app's own store and bundle; apart from the rest so that code given a
// store of its own does not pull in the user's directories.
#include "language/app_language.h"
#include "language/language_setting.h"
#include "platform/bundle.h"
#include "platform/user_defaults.h"

namespace tvx::ui {

namespace {
std::string main_bundle_identifier() {
  return platform::Bundle::main().info_string("CFBundleIdentifier").value_or("");
}
}  // namespace

std::string preferred_app_language() {
  return preferred_app_language(platform::UserDefaults::standard(), main_bundle_identifier());
}

void set_preferred_app_language(const std::string& choice) {
  set_preferred_app_language(platform::UserDefaults::standard(), choice);
}

const std::string& launch_app_language() {
  static const std::string choice = preferred_app_language();
  return choice;
}

LanguageSetting::LanguageSetting(const std::string& initial_choice, QWidget* parent)
    : LanguageSetting(initial_choice,
                      Hooks{[](const std::string& c) { set_preferred_app_language(c); }, [] { relaunch_app(); },
                            launch_app_language()},
                      parent) {}

}  // namespace tvx::ui
