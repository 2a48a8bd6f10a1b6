#include "packet_bridge.h"

#include <algorithm>

#include "platform/buffer_pool.h"
#include "tvx_plane.h"

namespace tvx::tunnel {
namespace {

class LibraryPlane final : public Plane {
 public:
  explicit LibraryPlane(TvxPlaneHandle* handle) : handle_(handle) {}
  ~LibraryPlane() override {
    // The handle is owned here alone, and shutdown has to come before destroy frees it.
    tvx_plane_shutdown(handle_);
    tvx_plane_destroy(handle_);
  }
  std::int32_t set_clock(std::uint64_t ms) override { return tvx_plane_set_clock(handle_, ms); }
  std::int32_t start() override { return tvx_plane_start(handle_); }
  std::int32_t tick(std::uint64_t ms) override { return tvx_plane_tick(handle_, ms); }
  std::int32_t push(const std::uint8_t* d, std::size_t n) override { return tvx_plane_push(handle_, d, n); }
  std::int32_t pull(std::uint8_t* b, std::size_t n) override { return tvx_plane_pull(handle_, b, n); }
  std::int32_t tun_send(const std::uint8_t* d, std::size_t n) override { return tvx_plane_tun_send(handle_, d, n); }
  std::int32_t take_tun(std::uint8_t* b, std::size_t n) override { return tvx_plane_take_tun(handle_, b, n); }
  std::int32_t status() override { return tvx_plane_status(handle_); }
  std::int32_t check_peer() override { return tvx_plane_check_peer(handle_); }

 private:
  TvxPlaneHandle* handle_;
};

}  // namespace

PlaneFactory real_plane_factory() {
  return [](const std::string& plane_json) -> std::unique_ptr<Plane> {
    TvxPlaneHandle* handle = tvx_plane_create(plane_json.c_str());
    // A refused configuration travels up as null, and create then returns no bridge.
    if (!handle) return nullptr;
    return std::make_unique<LibraryPlane>(handle);
  };
}

std::shared_ptr<KelmPacketBridge> KelmPacketBridge::create(const std::string& plane_json, const PlaneFactory& factory) {
  auto plane = factory ? factory(plane_json) : nullptr;
  if (!plane) return nullptr;
  return std::make_shared<KelmPacketBridge>(std::move(plane));
}

KelmPacketBridge::~KelmPacketBridge() { platform::packet_buffers().give(spare_); }

std::int32_t KelmPacketBridge::take_pooled(std::int32_t (Plane::*take)(std::uint8_t*, std::size_t),
                                           platform::Bytes& out) {
  if (spare_.empty()) platform::packet_buffers().take(kSpareBatch, spare_);
  out = std::move(spare_.back());
  spare_.pop_back();
  out.resize(std::max(out.capacity(), kPooledRoom));
  std::int32_t n = (plane_.get()->*take)(out.data(), out.size());
  if (n == TVX_PLANE_FAILED) {
    // Larger than a pooled buffer: through the bridge's own.
    n = (plane_.get()->*take)(buffer_.data(), buffer_.size());
    if (n > 0 && static_cast<std::size_t>(n) <= buffer_.size()) out.assign(buffer_.begin(), buffer_.begin() + n);
  } else if (n > 0 && static_cast<std::size_t>(n) <= out.size()) {
    out.resize(static_cast<std::size_t>(n));
  }
  if (n > 0 && out.size() == static_cast<std::size_t>(n)) return n;
  out.clear();
  spare_.push_back(std::move(out));
  return n == 0 ? 0 : TVX_PLANE_FAILED;
}

KelmPacketBridge::Drain KelmPacketBridge::drain_datagrams(std::vector<platform::Bytes>& out) {
  // Pulled straight into pooled buffers; the connection gives them back once
  // the kernel has the bytes.
  for (;;) {
    platform::Bytes datagram;
    const std::int32_t n = take_pooled(&Plane::pull, datagram);
    if (n <= 0) return n == 0 ? Drain::done : Drain::invalid_packet;
    out.push_back(std::move(datagram));
  }
}

KelmPacketBridge::Drain KelmPacketBridge::take_tun_packets(std::vector<platform::Bytes>& out) {
  // Taken straight into the pool's buffers, which the device's writer gives
  // back once written; a failure part way hands over none of them.
  std::vector<platform::Bytes> taken;
  for (;;) {
    platform::Bytes packet;
    const std::int32_t n = take_pooled(&Plane::take_tun, packet);
    if (n == 0) break;
    if (n < 0) {
      platform::packet_buffers().give(taken);
      return Drain::invalid_packet;
    }
    taken.push_back(std::move(packet));
  }
  out = std::move(taken);
  return Drain::done;
}

}  // namespace tvx::tunnel
