// The tunnel process: the host runtime serves the app and drives one provider.
#include "platform/provider_runtime.h"
#include "provider/packet_tunnel_provider.h"

int main(int argc, char** argv) {
  return tvx::platform::run_packet_tunnel_provider(argc, argv, [](std::shared_ptr<tvx::platform::TunnelProviderHost> host) {
    return tvx::tunnel::PacketTunnelProvider::create(std::move(host),
                                                     tvx::tunnel::PacketTunnelProvider::system_dependencies());
  });
}
