/*
 * Writes packets on a thread of its own so that submit() does not wait for the device. submit()
 * fills queue_ under mu_, and run() swaps the whole queue out and writes it unlocked. Packets lost
 * to full queues are counted, while other errors are reported by the next submit().
 */
#include "platform/packet_writer.h"

#include <pthread.h>

#include <cerrno>

namespace tvx::platform {

namespace {

PacketWriter::WriteBatch one_by_one(PacketWriter::Write write) {
  // A failed packet does not stop the rest of the batch.
  return [write = std::move(write)](std::vector<Bytes>& batch) {
    PacketWriter::Outcome out;
    for (const Bytes& p : batch) out.record(write(p));
    return out;
  };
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

PacketWriter::PacketWriter(std::size_t capacity, Write write) : PacketWriter(capacity, one_by_one(std::move(write))) {}

// The thread starts during construction and uses the other members, so thread_ must be declared
// after them.
PacketWriter::PacketWriter(std::size_t capacity, WriteBatch write)
    : capacity_(capacity), write_(std::move(write)), thread_([this] {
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

// False tells of a failure since the previous call and is reported once; these packets are queued
// all the same.
bool PacketWriter::submit(std::vector<Bytes> packets) {
  bool ok;
  bool wake;
  {
    std::lock_guard lock(mu_);
    ok = !failed_;
    failed_ = false;
    // A busy worker checks the queue again before it sleeps, so it needs no wake-up.
    wake = queue_.empty() && !busy_;
    for (Bytes& p : packets) {
      // When full, the newest packets are dropped. The batch being written does not count towards
      // capacity_.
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
  // busy_ is needed because queue_ is already empty while its batch is being written.
  return idle_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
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
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is written
      batch.swap(queue_);
      busy_ = true;
    }
    const Outcome out = write_(batch);
    batch.clear();
    if (out.dropped || out.failed) {
      // Recorded before busy_ is cleared, so dropped() is up to date once wait_idle() succeeds.
      std::lock_guard lock(mu_);
      dropped_ += out.dropped;
      failed_ = failed_ || out.failed;
    }
  }
}

}  // namespace tvx::platform
