#include "platform/buffer_pool.h"

#include <algorithm>
#include <utility>

namespace tvx::platform {

BufferPool::BufferPool(std::size_t keep, std::size_t room) : keep_(keep), room_(room) { free_.reserve(keep); }

Bytes BufferPool::copy(const std::uint8_t* data, std::size_t size) {
  Bytes b;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (b.capacity() < room_) b.reserve(std::max(room_, size));
  b.assign(data, data + size);
  return b;
}

void BufferPool::take(std::size_t count, std::vector<Bytes>& out) {
  const std::size_t first = out.size();
  out.resize(first + count);
  std::size_t filled = first;
  {
    std::lock_guard lock(mu_);
    const std::size_t n = std::min(count, free_.size());
    for (std::size_t i = 0; i < n; ++i) {
      out[filled++] = std::move(free_.back());
      free_.pop_back();
    }
  }
  for (std::size_t i = filled; i < out.size(); ++i) out[i].reserve(room_);
}

void BufferPool::give(Bytes&& buffer) {
  if (!keepable(buffer)) {
    Bytes().swap(buffer);
    return;
  }
  buffer.clear();
  std::lock_guard lock(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(buffer));
}

void BufferPool::give(std::vector<Bytes>& buffers) {
  std::size_t at = 0;
  for (Bytes& b : buffers) {
    if (keepable(b)) {
      b.clear();
      buffers[at++].swap(b);
    }
  }
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < at && free_.size() < keep_; ++i) free_.push_back(std::move(buffers[i]));
  }
  buffers.clear();
}

std::size_t BufferPool::kept() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

BufferPool& packet_buffers() {
  static BufferPool* pool = new BufferPool();  // never destroyed: threads may outlive exit's destructors
  return *pool;
}

}  // namespace tvx::platform
