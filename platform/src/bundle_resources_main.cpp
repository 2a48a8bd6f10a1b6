// The main bundle's resources; kept apart so that code taking a
// BundleResources of its own does not pull in the process's bundle.
#include "common/fs.h"
#include "platform/bundle.h"
#include "platform/bundle_resources.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"

namespace tvx::platform {
namespace {

// The app's own language choice wins over the user's languages, as the
// settings store it for the next launch.
std::vector<std::string> app_language_preferences() {
  if (auto defaults = UserDefaults::standard()) {
    if (auto v = defaults->object("AppleLanguages"); v && v->is_array() && !v->empty()) {
      std::vector<std::string> out;
      bool all_text = true;
      for (const auto& e : *v) {
        if (!e.is_string()) { all_text = false; break; }
        out.push_back(e.get<std::string>());
      }
      if (all_text) return out;
    }
  }
  return preferred_languages();
}

}  // namespace

const BundleResources& BundleResources::main() {
  static const BundleResources* bundle = [] {
    std::string root = fs::join(Bundle::main().dir(), "Resources");
    BundleResources probe(root, {});
    return new BundleResources(root, bundle_localizations_for(probe.localizations(), app_language_preferences()));
  }();
  return *bundle;
}

std::optional<std::string> resource_path(const std::string& name, const std::string& ext, const std::string& subdir) {
  return BundleResources::main().path(name, ext, subdir);
}

std::string localized(const std::string& key, const std::string& table) {
  return BundleResources::main().localized(key, table);
}

}  // namespace tvx::platform
