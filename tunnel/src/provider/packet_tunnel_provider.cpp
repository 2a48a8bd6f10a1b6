#include "provider/packet_tunnel_provider.h"

#include "tunnel_error.h"
#include "tunnel_log.h"

namespace tvx::tunnel {
namespace {

// Only an explicit Boolean false lets a start with this option through.
bool keychain_check_refused(const std::optional<json::Value>& options) {
  // Missing, empty or non-object options carry no such request, so the start goes on.
  if (!options || !options->is_object() || options->empty()) return false;
  const json::Value* value = json::get_member(*options, "verifyProtocolKeychainOnly");
  if (!value) return false;
  // A true, a null, a number or the text "false" all refuse the start.
  return !(value->is_boolean() && !value->get<bool>());
}

}  // namespace

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::create(std::shared_ptr<platform::TunnelProviderHost> host,
                                                                   Dependencies dependencies) {
  return std::shared_ptr<PacketTunnelProvider>(new PacketTunnelProvider(std::move(host), std::move(dependencies)));
}

PacketTunnelProvider::PacketTunnelProvider(std::shared_ptr<platform::TunnelProviderHost> host,
                                           Dependencies dependencies)
    : host_(std::move(host)), dependencies_(std::move(dependencies)) {
  tunnel_logger().notice("provider_initialized");
}

void PacketTunnelProvider::start_tunnel(std::optional<json::Value> options, StartHandler completion) {
  // Refused on the caller's own thread, before a session or queue exists.
  if (keychain_check_refused(options)) {
    completion(make_tunnel_error(TunnelErrorCode::keychain_invalid));
    return;
  }
  std::lock_guard<std::mutex> lock(session_lock_);
  if (!session_) session_ = make_session();
  // The queued job keeps the session alive but not the provider; if the provider is gone by then,
  // the loader yields no configuration.
  std::weak_ptr<PacketTunnelProvider> weak_self = weak_from_this();
  auto session = session_;
  // Dispatched under the lock, so starts and stops reach the queue in order.
  session->queue()->async([session, weak_self, options = std::move(options), completion = std::move(completion)] {
    session->start(
        [weak_self, &options]() -> std::optional<TunnelRuntimeConfig> {
          auto self = weak_self.lock();
          return self ? self->load_configuration(options) : std::nullopt;
        },
        completion);
  });
}

void PacketTunnelProvider::stop_tunnel(int /*reason*/, StopHandler completion) {
  std::unique_lock<std::mutex> lock(session_lock_);
  if (!session_) {
    // No start got as far as a session, so there is nothing to stop. The lock is released first,
    // because the completion may call straight back into the provider and the mutex isn't
    // recursive.
    lock.unlock();
    completion();
    return;
  }
  auto session = session_;
  session->queue()->async([session, completion = std::move(completion)] { session->stop(completion); });
}

void PacketTunnelProvider::wake() {
  std::shared_ptr<PacketTunnelSession> session;
  {
    // Only the pointer is copied under the lock. A wake before the first start finds no session
    // and is dropped.
    std::lock_guard<std::mutex> lock(session_lock_);
    session = session_;
  }
  if (session) session->queue()->async([session] { session->wake(); });
}

std::optional<TunnelRuntimeConfig> PacketTunnelProvider::load_configuration(
    const std::optional<json::Value>& options) const {
  std::optional<json::Value> provider_configuration;
  if (host_) {
    if (auto protocol = host_->protocol_configuration()) provider_configuration = protocol->provider_configuration;
  }
  auto config = make_runtime_config(provider_configuration, options, dependencies_.config_sources);
  if (!config) {
    // The key only: its value may be the login token.
    tunnel_logger().error("runtime_config_refused field=" + config.error().field);
    return std::nullopt;
  }
  return std::move(*config);
}

std::shared_ptr<PacketTunnelSession> PacketTunnelProvider::make_session() {
  // The provider owns the session and the session owns these operations, so a strong pointer here
  // would form a cycle and neither would be freed.
  std::weak_ptr<PacketTunnelProvider> weak_self = weak_from_this();
  PacketTunnelSession::Operations ops;
  ops.set_network_settings = [weak_self](std::optional<platform::TunnelNetworkSettings> settings,
                                         PacketTunnelSession::SettingsCompletion completion) {
    auto self = weak_self.lock();
    if (!self || !self->host_) {
      // The session waits for this completion before it moves on, so a vanished host is reported
      // as an error instead of silence.
      completion(make_tunnel_error(TunnelErrorCode::cancelled));
      return;
    }
    self->host_->set_tunnel_network_settings(std::move(settings), std::move(completion));
  };
  ops.read_packets = [weak_self](PacketTunnelSession::ReadCompletion completion) {
    auto self = weak_self.lock();
    // Without a host the completion is dropped unanswered, and no further packets are read.
    if (self && self->host_) self->host_->packet_flow().read_packets(std::move(completion));
  };
  ops.write_packets = [weak_self](std::vector<platform::Bytes>&& packets, const std::vector<int>& protocols) {
    auto self = weak_self.lock();
    // False covers both a missing host and a refused write; the session fails the attempt on
    // either.
    return self && self->host_ && self->host_->packet_flow().write_packets(std::move(packets), protocols);
  };
  ops.cancel_tunnel = [weak_self](platform::Error error) {
    auto self = weak_self.lock();
    if (self && self->host_) self->host_->cancel_tunnel_with_error(std::move(error));
  };
  ops.set_reasserting = [weak_self](bool reasserting) {
    auto self = weak_self.lock();
    if (self && self->host_) self->host_->set_reasserting(reasserting);
  };
  auto queue = dependencies_.make_queue();
  // A planes factory left empty in the dependencies falls back to the library's planes.
  return PacketTunnelSession::create(std::move(queue), dependencies_.connector, std::move(ops),
                                     dependencies_.planes ? dependencies_.planes : real_plane_factory());
}

}  // namespace tvx::tunnel
