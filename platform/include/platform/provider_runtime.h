// The tunnel process's side of the system VPN: serves the control socket the
// app talks to, creates the provider once and drives it (start, stop, wake),
// and gives it the host (network settings on the TUN device, packet flow,
// cancel, reasserting).
#pragma once

#include <functional>
#include <memory>

#include "platform/provider.h"

namespace tvx::platform {

using ProviderFactory = std::function<std::shared_ptr<PacketTunnelProvider>(std::shared_ptr<TunnelProviderHost>)>;

// Runs the tunnel process: `argv` names the profile (--profile <id>) and
// nothing secret; the start options come over the control socket. Returns the
// process exit code once the tunnel has stopped.
int run_packet_tunnel_provider(int argc, char** argv, ProviderFactory make_provider);

}  // namespace tvx::platform
