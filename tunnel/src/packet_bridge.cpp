#include "packet_bridge.h"

#include "platform/buffer_pool.h"
#include "tvx_plane.h"

namespace tvx::tunnel {
namespace {

class LibraryPlane final : public Plane {
 public:
  explicit LibraryPlane(TvxPlaneHandle* handle) : handle_(handle) {}
  ~LibraryPlane() override {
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
    if (!handle) return nullptr;
    return std::make_unique<LibraryPlane>(handle);
  };
}

std::shared_ptr<KelmPacketBridge> KelmPacketBridge::create(const std::string& plane_json, const PlaneFactory& factory) {
  auto plane = factory ? factory(plane_json) : nullptr;
  if (!plane) return nullptr;
  return std::make_shared<KelmPacketBridge>(std::move(plane));
}

KelmPacketBridge::Drain KelmPacketBridge::drain_datagrams(const std::function<void(platform::Bytes)>& sink) {
  for (;;) {
    const std::int32_t n = plane_->pull(buffer_.data(), buffer_.size());
    if (n < 0 || static_cast<std::size_t>(n) > buffer_.size()) return Drain::invalid_packet;
    if (n == 0) return Drain::done;
    sink(platform::Bytes(buffer_.begin(), buffer_.begin() + n));
  }
}

KelmPacketBridge::Drain KelmPacketBridge::take_tun_packets(std::vector<platform::Bytes>& out) {
  // Copies go into the pool's buffers, which the device's writer gives back
  // once written; they are taken a few at a time, one lock for each few.
  constexpr std::size_t kTakeAtOnce = 16;
  thread_local std::vector<platform::Bytes> spare;
  std::vector<platform::Bytes> taken;
  for (;;) {
    const std::int32_t n = plane_->take_tun(buffer_.data(), buffer_.size());
    if (n < 0 || static_cast<std::size_t>(n) > buffer_.size()) {
      platform::packet_buffers().give(taken);
      return Drain::invalid_packet;
    }
    if (n == 0) break;
    if (spare.empty()) platform::packet_buffers().take(kTakeAtOnce, spare);
    platform::Bytes b = std::move(spare.back());
    spare.pop_back();
    b.assign(buffer_.begin(), buffer_.begin() + n);
    taken.push_back(std::move(b));
  }
  out = std::move(taken);
  return Drain::done;
}

}  // namespace tvx::tunnel
