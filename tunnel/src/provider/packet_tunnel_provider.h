// The tunnel's outer shell: what the host system calls (start, stop, wake),
// hopped onto the session's queue, and the provider's side of the session's
// operations.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/json.h"
#include "packet_bridge.h"
#include "platform/provider.h"
#include "platform/queue.h"
#include "platform/udp_connection.h"
#include "runtime_config.h"
#include "session.h"

namespace tvx::tunnel {

class PacketTunnelProvider final : public platform::PacketTunnelProvider,
                                   public std::enable_shared_from_this<PacketTunnelProvider> {
 public:
  struct Dependencies {
    std::function<std::shared_ptr<platform::Queue>()> make_queue;
    platform::UdpConnector connector;
    ConfigSources config_sources;
    PlaneFactory planes;
  };

  // A serial queue "tolvex.packet-tunnel", real UDP, the bundle's key, real planes.
  static Dependencies system_dependencies();

  static std::shared_ptr<PacketTunnelProvider> create(std::shared_ptr<platform::TunnelProviderHost> host,
                                                      Dependencies dependencies);

  void start_tunnel(std::optional<json::Value> options, StartHandler completion) override;
  void stop_tunnel(int reason, StopHandler completion) override;
  void wake() override;

  // The runtime configuration of one start; runs on the session's queue.
  std::optional<TunnelRuntimeConfig> load_configuration(const std::optional<json::Value>& options) const;

 private:
  PacketTunnelProvider(std::shared_ptr<platform::TunnelProviderHost> host, Dependencies dependencies);
  std::shared_ptr<PacketTunnelSession> make_session();

  const std::shared_ptr<platform::TunnelProviderHost> host_;
  const Dependencies dependencies_;
  std::mutex session_lock_;  // guards session_ only
  std::shared_ptr<PacketTunnelSession> session_;
};

}  // namespace tvx::tunnel
