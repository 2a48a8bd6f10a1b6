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
// order they were handed over. A write's answer for a packet is 0 when it was
// written, else an errno: EAGAIN and ENOBUFS count as drops, anything else as
// a failed write, which the next submit() reports. A few packets handed over
// while the thread has nothing to write (`inline_max` at most), after at
// least `quiet` without any, are written by the caller at once: a lone
// packet waits for no thread's wake-up, while a stream still goes to the
// thread in batches (which a device may write merged). Packets go back to
// the process's packet pool once written or dropped.
class PacketWriter {
 public:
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

  PacketWriter(std::size_t capacity, WriteBatch write, std::size_t inline_max = 0,
               std::chrono::nanoseconds quiet = std::chrono::nanoseconds(0));
  // Writes what was handed over, then stops the thread.
  ~PacketWriter();
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // Hands the packets over. False when a write failed since the last call;
  // the packets are queued all the same. `here` false keeps the caller from
  // writing them itself, whatever their number: the thread writes them.
  bool submit(std::vector<Bytes> packets, bool here = true);

  std::uint64_t dropped() const;

 private:
  friend class PacketWriterTestAccess;
  void run();
  void record_locked(const Outcome& out);

  const std::size_t capacity_;
  const WriteBatch write_;
  const std::size_t inline_max_;
  const std::uint64_t quiet_ns_;
  std::uint64_t last_submit_ns_ = 0;
  bool submitted_ = false;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::vector<Bytes> queue_;
  bool busy_ = false;  // the thread is writing a batch taken off the queue
  bool writing_inline_ = false;  // a caller writes its packets itself
  bool stopping_ = false;
  bool failed_ = false;
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

}  // namespace tvx::platform
