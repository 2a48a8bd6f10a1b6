// The tunnel process's side of the system VPN: serves the control socket the
// app talks to, creates the provider once and drives it (start, stop, wake),
// and gives it the host (network settings on the TUN device, packet flow,
// cancel, reasserting).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/error.h"
#include "platform/network_settings.h"
#include "platform/provider.h"

namespace tvx::platform {

using ProviderFactory = std::function<std::shared_ptr<PacketTunnelProvider>(std::shared_ptr<TunnelProviderHost>)>;

// The virtual interface as the host drives it: opened on the provider's first
// settings, settings applied and cleared, packets through its flow.
class TunnelInterface {
 public:
  virtual ~TunnelInterface() = default;
  virtual std::optional<Error> apply(const TunnelNetworkSettings& settings) = 0;
  // Removes what apply added.
  virtual void clear() = 0;
  virtual PacketFlow& packet_flow() = 0;
};

using TunnelInterfaceOpener = std::function<Result<std::unique_ptr<TunnelInterface>, Error>()>;

// The TUN device configured over netlink; with `route_ledger_dir` the routes
// it adds are kept on file there (see TunnelNetworkConfigurator).
TunnelInterfaceOpener system_tunnel_interface(std::string route_ledger_dir = {});

struct ProviderRuntimeOptions {
  // Empty: the TUN device, its routes on file in the state folder.
  TunnelInterfaceOpener open_interface;
};

// Runs the tunnel process. `argv` names the profile and where its socket and
// state live (--profile <id> --socket <path> --state-dir <dir>) and nothing
// secret; the start options come over the control socket. Returns the process
// exit code once the tunnel has stopped.
int run_packet_tunnel_provider(int argc, char** argv, ProviderFactory make_provider);
int run_packet_tunnel_provider(int argc, char** argv, ProviderFactory make_provider, ProviderRuntimeOptions options);

}  // namespace tvx::platform
