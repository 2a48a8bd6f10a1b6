#include "platform/packet_writer.h"

#include <pthread.h>

#include <cerrno>

namespace tvx::platform {

PacketWriter::PacketWriter(std::size_t capacity, Write write)
    : capacity_(capacity), write_(std::move(write)), thread_([this] {
        pthread_setname_np(pthread_self(), "tvx-tun-write");
        run();
      }) {}

PacketWriter::~PacketWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  thread_.join();
}

bool PacketWriter::submit(std::vector<Bytes> packets) {
  bool ok;
  bool wake;
  {
    std::lock_guard lock(mu_);
    ok = !failed_;
    failed_ = false;
    wake = queue_.empty() && !busy_;
    for (Bytes& p : packets) {
      if (queue_.size() >= capacity_) {
        ++dropped_;
        continue;
      }
      queue_.push_back(std::move(p));
    }
  }
  if (wake) work_.notify_one();
  return ok;
}

bool PacketWriter::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
}

std::uint64_t PacketWriter::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void PacketWriter::run() {
  std::deque<Bytes> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is written
      batch.swap(queue_);
      busy_ = true;
    }
    std::uint64_t drops = 0;
    bool failed = false;
    for (const Bytes& p : batch) {
      const int err = write_(p);
      if (err == 0) continue;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
        ++drops;
      } else {
        failed = true;
      }
    }
    batch.clear();
    if (drops || failed) {
      std::lock_guard lock(mu_);
      dropped_ += drops;
      failed_ = failed_ || failed;
    }
  }
}

}  // namespace tvx::platform
