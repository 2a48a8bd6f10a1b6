// Writes the batches of a TUN descriptor opened with a vnet header: each run
// of TCP segments the coalescer finds goes as one merged write, everything
// else one packet per write behind a plain header.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "net/tcp_coalescer.h"
#include "platform/packet_writer.h"

namespace tvx::platform::net {

class TunWriter {
 public:
  // One packet from the buffers; answers 0 or an errno.
  using Writev = std::function<int(const iovec* iov, int count)>;

  TunWriter(Writev writev, bool coalesce);

  // A merged write the device refuses (anything but a full queue) turns
  // merging off for good, and its segments go one by one.
  PacketWriter::Outcome write(std::vector<Bytes>& batch);

  // Writes made to the device so far.
  std::uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
  bool coalescing() const { return coalesce_.load(std::memory_order_relaxed); }

 private:
  void write_one(const Bytes& packet, PacketWriter::Outcome& out);
  int write_run(PacketWriter::Outcome& out);

  const Writev writev_;
  std::atomic<bool> coalesce_;
  std::atomic<std::uint64_t> writes_{0};
  CoalescePlan plan_;
  std::vector<const Bytes*> run_;
  std::vector<iovec> iov_;
};

}  // namespace tvx::platform::net
