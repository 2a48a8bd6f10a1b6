// Packet buffers kept for reuse. A vector whose bytes were consumed goes back
// to the pool with its capacity, and the next packet is copied into it: a
// steady stream of packets then allocates nothing. Packets of 1.4 KB are past
// the allocator's per-thread caches, and most are freed on another thread
// than the one that made them, which is where malloc costs the most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/bytes.h"

namespace tvx::platform {

class BufferPool {
 public:
  // Keeps at most `keep` buffers; buffers start with room for `room` bytes.
  explicit BufferPool(std::size_t keep = 4096, std::size_t room = 2048);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer holding a copy of [data, data + size).
  Bytes copy(const std::uint8_t* data, std::size_t size);
  // Buffers for `count` packets, appended to `out` empty (capacity kept).
  void take(std::size_t count, std::vector<Bytes>& out);
  // Back to the pool; a buffer too small or too large to keep is freed.
  void give(Bytes&& buffer);
  // Every buffer of `buffers` goes back; `buffers` is left empty.
  void give(std::vector<Bytes>& buffers);

  std::size_t kept() const;

 private:
  bool keepable(const Bytes& b) const { return b.capacity() >= room_ && b.capacity() <= kMaxRoom; }

  // A buffer grown for a merged 64 KiB run is not kept: it would pin memory
  // for every small packet after it.
  static constexpr std::size_t kMaxRoom = 16384;
  const std::size_t keep_;
  const std::size_t room_;
  mutable std::mutex mu_;
  std::vector<Bytes> free_;
};

// The process's packet buffers: the TUN flow, the UDP connection and the
// session hand the same buffers round, so one pool serves every direction.
BufferPool& packet_buffers();

}  // namespace tvx::platform
