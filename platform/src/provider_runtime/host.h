// What the tunnel process gives its provider: the TUN device (opened on the
// first settings), its packet flow, and the way back to the runtime for
// cancel and reasserting.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/provider.h"
#include "platform/provider_runtime.h"
#include "platform/queue.h"

namespace tvx::platform::runtime {

// The interface's packet flow, handed out before the interface exists: a read
// asked for early waits for the interface, a write before it fails.
class DeferredFlow : public PacketFlow {
 public:
  void read_packets(ReadHandler handler) override;
  bool write_packets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) override;
  bool write_packets(std::vector<Bytes>&& packets, const std::vector<int>& protocols) override;
  void attach(PacketFlow* target);
  void detach();

 private:
  std::shared_mutex mu_;
  PacketFlow* target_ = nullptr;
  ReadHandler pending_;
};

class Host : public TunnelProviderHost {
 public:
  struct Calls {
    std::function<void(std::optional<Error>)> cancel;
    std::function<void(bool)> set_reasserting;
  };
  Host(std::shared_ptr<Queue> settings_queue, TunnelInterfaceOpener open, Calls calls);

  void set_tunnel_network_settings(std::optional<TunnelNetworkSettings> settings, SettingsHandler handler) override;
  PacketFlow& packet_flow() override { return flow_; }
  void cancel_tunnel_with_error(std::optional<Error> error) override { calls_.cancel(std::move(error)); }
  void set_reasserting(bool reasserting) override { calls_.set_reasserting(reasserting); }
  std::optional<ProviderProtocol> protocol_configuration() const override;

  void set_protocol(ProviderProtocol protocol);
  // Removes the settings and closes the interface, then runs `done` on the
  // settings queue; later settings are refused.
  void close(std::function<void()> done);

 private:
  TunnelInterfaceOpener open_;
  Calls calls_;
  DeferredFlow flow_;
  mutable std::mutex mu_;
  std::optional<ProviderProtocol> protocol_;
  // Settings queue only.
  std::unique_ptr<TunnelInterface> interface_;
  bool applied_ = false;
  bool closed_ = false;
  // Last: destroyed first, so no settings task outlives the fields above.
  std::shared_ptr<Queue> settings_queue_;
};

}  // namespace tvx::platform::runtime
