/*
 * Joins a TUN device, the configurator that applies settings under its name and the packet flow
 * that reads it into one TunnelInterface, which the returned opener builds anew on each call.
 */
#include "platform/provider_runtime.h"
#include "platform/tun.h"

namespace tvx::platform {

namespace {

class TunInterface : public TunnelInterface {
 public:
  // The parameter is copied into device_, not moved, because the initializers after it still read
  // it.
  TunInterface(std::shared_ptr<TunDevice> device, std::string route_ledger_dir)
      : device_(device), configurator_(device->name(), resolved_dns(), std::move(route_ledger_dir)), flow_(device) {}

  std::optional<Error> apply(const TunnelNetworkSettings& settings) override { return configurator_.apply(settings); }
  void clear() override { configurator_.clear(); }
  PacketFlow& packet_flow() override { return flow_; }

 private:
  // Torn down in reverse: the reader stops, the settings go, then the device.
  std::shared_ptr<TunDevice> device_;
  TunnelNetworkConfigurator configurator_;
  TunPacketFlow flow_;
};

}  // namespace

TunnelInterfaceOpener system_tunnel_interface(std::string route_ledger_dir) {
  // Capturing the directory by value lets the opener outlive this call.
  return [route_ledger_dir]() -> Result<std::unique_ptr<TunnelInterface>, Error> {
    auto device = TunDevice::open();
    if (!device) return fail(device.error());
    return std::unique_ptr<TunnelInterface>(std::make_unique<TunInterface>(*device, route_ledger_dir));
  };
}

}  // namespace tvx::platform
