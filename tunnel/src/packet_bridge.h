// One data plane and its scratch buffer, for the life of one attempt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"

namespace tvx::tunnel {

// The calls the tunnel makes on one data plane, with the plane's return codes.
// The real one wraps a plane handle; tests drive the session through doubles.
class Plane {
 public:
  virtual ~Plane() = default;
  virtual std::int32_t set_clock(std::uint64_t ms) = 0;
  virtual std::int32_t start() = 0;
  virtual std::int32_t tick(std::uint64_t ms) = 0;
  virtual std::int32_t push(const std::uint8_t* data, std::size_t length) = 0;
  virtual std::int32_t pull(std::uint8_t* buffer, std::size_t capacity) = 0;
  virtual std::int32_t tun_send(const std::uint8_t* data, std::size_t length) = 0;
  virtual std::int32_t take_tun(std::uint8_t* buffer, std::size_t capacity) = 0;
  virtual std::int32_t status() = 0;
  virtual std::int32_t check_peer() = 0;
};

// Makes a plane from its configuration document; null when the plane refuses it.
using PlaneFactory = std::function<std::unique_ptr<Plane>(const std::string& plane_json)>;

// Planes of the data-plane library; shut down and destroyed with their object.
PlaneFactory real_plane_factory();

class KelmPacketBridge {
 public:
  static constexpr std::size_t kBufferSize = 65535;

  // Null when the factory makes no plane.
  static std::shared_ptr<KelmPacketBridge> create(const std::string& plane_json, const PlaneFactory& factory);

  explicit KelmPacketBridge(std::unique_ptr<Plane> plane) : plane_(std::move(plane)), buffer_(kBufferSize, 0) {}
  ~KelmPacketBridge();
  KelmPacketBridge(const KelmPacketBridge&) = delete;
  KelmPacketBridge& operator=(const KelmPacketBridge&) = delete;

  Plane& plane() { return *plane_; }

  enum class Drain { done, invalid_packet };
  // Pulls every queued datagram, in order, onto `out`, each in a buffer of
  // the process's packet pool; an impossible length stops it with
  // invalid_packet (the datagram is then lost or stays queued), those pulled
  // before it kept.
  Drain drain_datagrams(std::vector<platform::Bytes>& out);
  // Takes every queued IP packet; invalid_packet drops those taken so far.
  Drain take_tun_packets(std::vector<platform::Bytes>& out);

 private:
  // One packet or datagram from `take` (pull or take_tun) into a pooled
  // buffer: its length, 0 for none, TVX_PLANE_FAILED for a failure.
  std::int32_t take_pooled(std::int32_t (Plane::*take)(std::uint8_t*, std::size_t), platform::Bytes& out);
  // Pooled buffers are taken this many at a time, one lock for all, and
  // given room for any datagram a path's MTU allows.
  static constexpr std::size_t kSpareBatch = 32;
  static constexpr std::size_t kPooledRoom = 2048;

  std::unique_ptr<Plane> plane_;
  std::vector<std::uint8_t> buffer_;  // shared by every pull and take
  std::vector<platform::Bytes> spare_;  // pooled buffers for the next pulls and takes
};

}  // namespace tvx::tunnel
