// The singletons on the real system, apart from the classes so that code and
// tests over fakes never link the system's VPN and installer.
#include "platform/bundle.h"
#include "platform/vpn_system.h"
#include "system/system_extension_activator.h"
#include "system/system_tunnel_controller.h"

namespace tvx::app {

std::shared_ptr<SystemExtensionActivator> SystemExtensionActivator::shared(std::shared_ptr<platform::Queue> main_queue) {
  static const std::shared_ptr<SystemExtensionActivator> instance =
      create(platform::make_system_extension_manager(), std::move(main_queue));
  return instance;
}

std::shared_ptr<SystemTunnelController> SystemTunnelController::shared(std::shared_ptr<platform::Queue> main_queue) {
  static const std::shared_ptr<SystemTunnelController> instance =
      create(platform::make_system_vpn_preferences(main_queue), SystemExtensionActivator::shared(main_queue),
             main_queue, platform::Bundle::main().info_string(kTunnelProviderBundleIdentifierKey));
  return instance;
}

}  // namespace tvx::app
