/*
 * Sends a batch of packets through the writev callback, planning runs first when merging is on.
 * Each run goes out merged or packet by packet, and the outcome collects what the writes record.
 */
#include "net/tun_writer.h"

namespace tvx::platform::net {

TunWriter::TunWriter(Writev writev, bool coalesce) : writev_(std::move(writev)), coalesce_(coalesce) {}

void TunWriter::write_one(const Bytes& packet, PacketWriter::Outcome& out) {
  const iovec iov[2] = {{const_cast<std::uint8_t*>(kPlainVnetHeader), kVnetHeaderSize},
                        {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  writes_.fetch_add(1, std::memory_order_relaxed);
  out.record(writev_(iov, 2));
}

int TunWriter::write_run(PacketWriter::Outcome& out) {
  std::uint8_t head[kMaxRunHead];
  const std::size_t head_length = merged_head(run_, head);
  // The bytes after the vnet header stand in for every segment's own headers: with 40 of them, a
  // 1440-byte segment adds its last 1400.
  const std::size_t skip = head_length - kVnetHeaderSize;
  iov_.clear();
  iov_.push_back({head, head_length});
  for (const Bytes* s : run_) iov_.push_back({const_cast<std::uint8_t*>(s->data()) + skip, s->size() - skip});
  writes_.fetch_add(1, std::memory_order_relaxed);
  const int err = writev_(iov_.data(), static_cast<int>(iov_.size()));
  // Answering 0 keeps write() from resending the run or turning merging off.
  if (PacketWriter::full_queue(err)) {
    out.record(err, run_.size());
    return 0;
  }
  return err;
}

PacketWriter::Outcome TunWriter::write(std::vector<Bytes>& batch) {
  PacketWriter::Outcome out;
  if (!coalescing()) {
    for (const Bytes& p : batch) write_one(p, out);
    return out;
  }
  coalesce_runs(batch, plan_);
  std::size_t at = 0;
  for (const std::uint32_t count : plan_.runs) {
    run_.clear();
    // Runs are consecutive slices of the order: counts 2 and 1 take entries 0-1, then 2.
    for (std::uint32_t k = 0; k < count; ++k) run_.push_back(&batch[plan_.order[at + k]]);
    at += count;
    // Checked again because an earlier run of this batch may have turned merging off.
    if (run_.size() == 1 || !coalescing()) {
      for (const Bytes* p : run_) write_one(*p, out);
      continue;
    }
    if (write_run(out) != 0) {
      coalesce_.store(false, std::memory_order_relaxed);
      for (const Bytes* p : run_) write_one(*p, out);
    }
  }
  return out;
}

}  // namespace tvx::platform::net
