/*
 * Gives the provider a packet flow at once and opens the real interface when the first settings
 * arrive. Work on the interface runs in order on the settings queue, while the flow's target and
 * the protocol each have a lock because other threads use them. The flow is attached once the
 * interface is open and detached before it is destroyed.
 */
#include "provider_runtime/host.h"

#include <cerrno>

namespace tvx::platform::runtime {

void DeferredFlow::read_packets(ReadHandler handler) {
  std::unique_lock lock(mu_);
  if (!target_) {
    pending_ = std::move(handler);
    return;
  }
  PacketFlow* t = target_;
  lock.unlock();
  t->read_packets(std::move(handler));
}

bool DeferredFlow::write_packets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) {
  // Shared: writes run side by side; only detach waits for them.
  std::shared_lock lock(mu_);
  return target_ && target_->write_packets(packets, protocols);
}

bool DeferredFlow::write_packets(std::vector<Bytes>&& packets, const std::vector<int>& protocols) {
  std::shared_lock lock(mu_);
  return target_ && target_->write_packets(std::move(packets), protocols);
}

void DeferredFlow::attach(PacketFlow* target) {
  // The handler is taken out under the lock but used after it, since the target may run it at once
  // and it may ask for the next read.
  ReadHandler waiting;
  {
    std::unique_lock lock(mu_);
    target_ = target;
    waiting = std::move(pending_);
    // A moved-from std::function may still hold something, so it is emptied explicitly.
    pending_ = nullptr;
  }
  if (waiting) target->read_packets(std::move(waiting));
}

void DeferredFlow::detach() {
  // The exclusive lock waits out writes in progress; later ones return false.
  std::unique_lock lock(mu_);
  target_ = nullptr;
  pending_ = nullptr;
}

Host::Host(std::shared_ptr<Queue> settings_queue, TunnelInterfaceOpener open, Calls calls)
    : open_(std::move(open)), calls_(std::move(calls)), settings_queue_(std::move(settings_queue)) {}

std::optional<ProviderProtocol> Host::protocol_configuration() const {
  std::lock_guard lock(mu_);
  return protocol_;
}

void Host::set_protocol(ProviderProtocol protocol) {
  std::lock_guard lock(mu_);
  protocol_ = std::move(protocol);
}

void Host::set_tunnel_network_settings(std::optional<TunnelNetworkSettings> settings, SettingsHandler handler) {
  settings_queue_->async([this, settings = std::move(settings), handler = std::move(handler)] {
    // Settings queued behind close must not open the interface again.
    if (closed_) return handler(Error{kPlatformErrorDomain, ECANCELED, "the tunnel has stopped"});
    if (!settings) {
      if (interface_ && applied_) interface_->clear();
      applied_ = false;
      return handler(std::nullopt);
    }
    if (!interface_) {
      auto opened = open_();
      if (!opened) return handler(opened.error());
      interface_ = std::move(*opened);
      flow_.attach(&interface_->packet_flow());
    }
    // Old settings go before new ones are applied. If applying fails, the interface stays open for
    // another try, with nothing marked as applied.
    if (applied_) interface_->clear();
    std::optional<Error> e = interface_->apply(*settings);
    applied_ = !e;
    handler(e);
  });
}

void Host::close(std::function<void()> done) {
  settings_queue_->async([this, done = std::move(done)] {
    closed_ = true;
    flow_.detach();
    if (interface_ && applied_) interface_->clear();
    applied_ = false;
    interface_.reset();
    done();
  });
}

}  // namespace tvx::platform::runtime
