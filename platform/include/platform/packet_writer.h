// Writes packets to a device on a thread of its own, so the caller's queue
// goes on with the next batch while the kernel takes the last one (a TUN
// write runs the receiving stack's work for the packet inside the call).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/provider.h"

namespace tvx::platform {

// At most `capacity` packets wait while the thread writes the ones it took; a packet that finds it full
// is dropped, as a full device queue drops it. The thread writes them in the
// order they were handed over. `write` answers 0 when the packet was written,
// else an errno: EAGAIN and ENOBUFS count as drops, anything else as a failed
// write, which the next submit() reports.
class PacketWriter {
 public:
  using Write = std::function<int(const Bytes&)>;
  // What became of a batch.
  struct Outcome {
    std::uint64_t dropped = 0;
    bool failed = false;
    // Counts one write's answer for `packets` packets: EAGAIN and ENOBUFS
    // (a full device queue) drop them, any other errno is a failure.
    void record(int err, std::uint64_t packets = 1);
  };
  // A device queue that took no more: EAGAIN or ENOBUFS.
  static bool full_queue(int err);
  // Writes everything the thread took off the queue in one go, in order (so
  // a device may write several packets at once); the batch is cleared after.
  using WriteBatch = std::function<Outcome(std::vector<Bytes>& batch)>;

  PacketWriter(std::size_t capacity, Write write);
  PacketWriter(std::size_t capacity, WriteBatch write);
  // Writes what was handed over, then stops the thread.
  ~PacketWriter();
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // Hands the packets over. False when a write failed since the last call;
  // the packets are queued all the same.
  bool submit(std::vector<Bytes> packets);

  // Until everything handed over has been written or dropped; false when
  // `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit);

  std::uint64_t dropped() const;

 private:
  void run();

  const std::size_t capacity_;
  const WriteBatch write_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::vector<Bytes> queue_;
  bool busy_ = false;  // the thread is writing a batch taken off the queue
  bool stopping_ = false;
  bool failed_ = false;
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

}  // namespace tvx::platform
