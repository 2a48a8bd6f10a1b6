// The two sides of a packet-tunnel provider: what the host system offers the
// provider (settings, packet flow, cancel, reasserting) and what it calls on it
// (start, stop, wake).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/json.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/network_settings.h"

namespace tvx::platform {

// The virtual interface's packets. Protocol numbers are address families (2 for IPv4).
class PacketFlow {
 public:
  using ReadHandler = std::function<void(std::vector<Bytes> packets, std::vector<int> protocols)>;
  virtual ~PacketFlow() = default;
  // Reads the next batch; the handler runs once, on a thread of the flow's own.
  virtual void read_packets(ReadHandler handler) = 0;
  // Writes packets to the interface; false when the system refuses them.
  virtual bool write_packets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) = 0;
  // The same, for packets the caller is done with (a flow may keep them).
  virtual bool write_packets(std::vector<Bytes>&& packets, const std::vector<int>& protocols) {
    return write_packets(static_cast<const std::vector<Bytes>&>(packets), protocols);
  }
};

// The stored profile's protocol as the provider sees it.
struct ProviderProtocol {
  std::string provider_bundle_identifier;
  std::string server_address;
  // The provider configuration: a JSON object, or absent.
  std::optional<json::Value> provider_configuration;
};

// What the host system gives a running provider.
class TunnelProviderHost {
 public:
  using SettingsHandler = std::function<void(std::optional<Error> error)>;
  virtual ~TunnelProviderHost() = default;
  // Applies the settings, or removes them for nullopt. The handler runs once,
  // on a thread of the host's own.
  virtual void set_tunnel_network_settings(std::optional<TunnelNetworkSettings> settings, SettingsHandler handler) = 0;
  virtual PacketFlow& packet_flow() = 0;
  // Ends the tunnel from the provider's side with this error.
  virtual void cancel_tunnel_with_error(std::optional<Error> error) = 0;
  virtual void set_reasserting(bool reasserting) = 0;
  // nullopt when the profile's protocol is not a tunnel-provider protocol.
  virtual std::optional<ProviderProtocol> protocol_configuration() const = 0;
};

// What the host system calls on a provider, from threads of its own.
class PacketTunnelProvider {
 public:
  using StartHandler = std::function<void(std::optional<Error> error)>;
  using StopHandler = std::function<void()>;
  virtual ~PacketTunnelProvider() = default;
  // `options`: the start options object, or absent.
  virtual void start_tunnel(std::optional<json::Value> options, StartHandler completion) = 0;
  virtual void stop_tunnel(int reason, StopHandler completion) = 0;
  virtual void wake() = 0;
};

}  // namespace tvx::platform
