// The current user's VPN: the XDG directories decide where its files live.
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "common/fs.h"
#include "platform/paths.h"
#include "platform/vpn_system.h"

namespace tvx::platform {

VpnLayout VpnLayout::for_current_user() {
  // The user id keeps users of one shared temporary directory apart: user 1000 gets tolvex-1000.
  // Each of the three bases below falls back to it separately, so a missing config directory does
  // not move the data.
  std::string user_tmp = fs::join(temporary_dir(), "tolvex-" + std::to_string(getuid()));
  std::string config = config_dir() ? fs::join(*config_dir(), "tolvex") : fs::join(user_tmp, "config");
  std::string data = application_support_dir() ? fs::join(*application_support_dir(), "tolvex") : fs::join(user_tmp, "data");
  std::string run = platform::runtime_dir() ? fs::join(*platform::runtime_dir(), "tolvex") : fs::join(user_tmp, "run");
  VpnLayout l;
  l.profiles_path = fs::join(config, "vpn-profiles.json");
  l.runtime_dir = run;
  l.state_dir = fs::join(data, "vpn-state");
  l.extensions_dir = fs::join(data, "extensions");
  l.registry_path = fs::join(data, "extensions.json");
  return l;
}

// The layout is worked out anew here and in the installer below; both use the same registry path
// as long as the directories resolve alike each time.
std::shared_ptr<VpnPreferences> make_system_vpn_preferences(std::shared_ptr<Queue> main_queue) {
  return make_vpn_preferences(std::move(main_queue), VpnLayout::for_current_user());
}

std::shared_ptr<SystemExtensionManager> make_system_extension_manager() {
  ExtensionInstallerOptions options;
  options.layout = VpnLayout::for_current_user();
  // The shipped extensions sit beside the app's executable.
  std::error_code ec;
  // The kernel's link names the running binary whatever argv[0] or PATH say. If it cannot be read,
  // the working directory is used instead.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  options.app_dir = ec ? std::string(".") : exe.parent_path().string();
  return make_extension_installer(std::move(options));
}

}  // namespace tvx::platform
