#include "platform/packet_writer.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/buffer_pool.h"

namespace tvx::platform {
namespace {

std::uint64_t monotonic_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

bool PacketWriter::full_queue(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

void PacketWriter::Outcome::record(int err, std::uint64_t packets) {
  if (err == 0) return;
  if (full_queue(err)) {
    dropped += packets;
  } else {
    failed = true;
  }
}

PacketWriter::PacketWriter(std::size_t capacity, WriteBatch write, std::size_t inline_max,
                           std::chrono::nanoseconds quiet)
    : capacity_(capacity),
      write_(std::move(write)),
      inline_max_(inline_max),
      quiet_ns_(static_cast<std::uint64_t>(std::max<std::int64_t>(0, quiet.count()))),
      thread_([this] {
        pthread_setname_np(pthread_self(), "tvx-tun-write");
        run();
      }) {}

// Joining waits until all queued packets have been handed to the writer.
PacketWriter::~PacketWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  thread_.join();
}

void PacketWriter::record_locked(const Outcome& out) {
  dropped_ += out.dropped;
  failed_ = failed_ || out.failed;
}

bool PacketWriter::submit(std::vector<Bytes> packets, bool here) {
  bool ok;
  bool wake;
  {
    std::unique_lock lock(mu_);
    ok = !failed_;
    failed_ = false;
    wake = queue_.empty() && !busy_;
    const std::uint64_t now = quiet_ns_ ? monotonic_ns() : 0;
    const bool after_quiet = !submitted_ || now - last_submit_ns_ >= quiet_ns_;
    last_submit_ns_ = now;
    submitted_ = true;
    if (here && wake && after_quiet && !writing_inline_ && !stopping_ && !packets.empty() &&
        packets.size() <= inline_max_) {
      // Nothing is being written: these go now, from here. The thread waits
      // meanwhile, so the order holds.
      writing_inline_ = true;
      lock.unlock();
      const Outcome out = write_(packets);
      packet_buffers().give(packets);
      lock.lock();
      writing_inline_ = false;
      record_locked(out);
      const bool more = !queue_.empty() || stopping_;
      if (queue_.empty() && !busy_) idle_.notify_all();
      lock.unlock();
      if (more) work_.notify_one();
      return ok;
    }
    wake = wake && !writing_inline_;
    std::size_t fit = std::min(packets.size(), capacity_ - std::min(capacity_, queue_.size()));
    dropped_ += packets.size() - fit;
    if (queue_.empty() && fit == packets.size()) {
      queue_.swap(packets);  // the caller's list itself: no moving packet by packet
    } else {
      for (std::size_t i = 0; i < fit; ++i) queue_.push_back(std::move(packets[i]));
    }
  }
  if (wake) work_.notify_one();
  packet_buffers().give(packets);
  return ok;
}

std::uint64_t PacketWriter::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void PacketWriter::run() {
  std::vector<Bytes> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
      work_.wait(lock, [&] { return (stopping_ || !queue_.empty()) && !writing_inline_; });
      if (queue_.empty()) return;  // stopping, and everything is written
      batch.swap(queue_);
      busy_ = true;
    }
    const Outcome out = write_(batch);
    // Written: the bytes go back to the pool for the next packets.
    packet_buffers().give(batch);
    if (out.dropped || out.failed) {
      std::lock_guard lock(mu_);
      record_locked(out);
    }
  }
}

}  // namespace tvx::platform
