// The system VPN on Linux: profiles in a JSON store under the user's config
// directory, connections that talk to the tunnel process over a Unix socket,
// and the installer that puts the shipped tunnel where it can be granted its
// network privilege.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/queue.h"
#include "platform/sysext.h"
#include "platform/vpn.h"

namespace tvx::platform {

// Errors of the VPN preferences and connections themselves (not of the tunnel).
inline constexpr const char* kVpnErrorDomain = "Tolvex.VPN";
inline constexpr long kVpnConfigurationInvalid = 1;
inline constexpr long kVpnConfigurationDisabled = 2;
inline constexpr long kVpnConnectionFailed = 3;
inline constexpr long kVpnConfigurationStale = 4;
inline constexpr long kVpnConfigurationReadWriteFailed = 5;

// Where the VPN's files live. The app and the tunnel agree on these through
// the tunnel's command line (which carries paths only, never secrets).
struct VpnLayout {
  std::string profiles_path;   // <config>/tolvex/vpn-profiles.json
  std::string runtime_dir;     // control sockets, 0700
  std::string state_dir;       // last errors and tunnel logs
  std::string extensions_dir;  // installed tunnel copies, one directory per bundle id
  std::string registry_path;   // bundle id -> installed executable

  // The layout of the current user from the XDG directories.
  static VpnLayout for_current_user();
};

// The tunnel executable's file name inside an extension directory.
inline constexpr const char* kTunnelExecutableName = "tolvex-tunnel";

// Preferences over the current user's layout.
std::shared_ptr<VpnPreferences> make_system_vpn_preferences(std::shared_ptr<Queue> main_queue);
std::shared_ptr<VpnPreferences> make_vpn_preferences(std::shared_ptr<Queue> main_queue, VpnLayout layout);

// True when `path` may run a tunnel: we are root, or the file carries
// cap_net_admin in its permitted and effective sets.
bool has_network_privilege(const std::string& path);

struct ExtensionInstallerOptions {
  VpnLayout layout;
  // The directory holding the shipped extensions/<bundle id>/ directories
  // (the app executable's directory).
  std::string app_dir;
  // Asked once per second while the user has not granted the privilege yet.
  std::function<bool(const std::string& executable)> has_privilege = has_network_privilege;
  // Where the installing and polling run; a serial queue of its own when null.
  std::shared_ptr<Queue> worker;
};

std::shared_ptr<SystemExtensionManager> make_system_extension_manager();
std::shared_ptr<SystemExtensionManager> make_extension_installer(ExtensionInstallerOptions options);

// The installed tunnel of `bundle_id` from the registry, when there is one.
std::optional<std::string> installed_tunnel_executable(const VpnLayout& layout, const std::string& bundle_id);

// The command the user runs to grant the installed tunnel its privilege
// (shown by the app while it waits for approval).
std::string network_privilege_command(const std::string& executable);

}  // namespace tvx::platform
