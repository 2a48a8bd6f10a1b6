// Kept apart from the file store so that a store on a path of its own does
// not pull in the user's directories.
#include "common/fs.h"
#include "platform/paths.h"
#include "platform/user_defaults.h"

namespace tvx::platform {

std::optional<UserDefaults> UserDefaults::standard() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return UserDefaults(fs::join(fs::join(*dir, "tolvex"), "defaults.json"));
}

}  // namespace tvx::platform
