/*
 * Adapts a single-packet write to the batch interface, recording each result in order, and lets
 * tests wait for the writer to go idle.
 */
#include "support/packet_writer_support.h"

#include <mutex>

namespace tvx::platform {

PacketWriter::WriteBatch one_by_one(WriteOne write) {
  return [write = std::move(write)](std::vector<Bytes>& batch) {
    PacketWriter::Outcome out;
    for (const Bytes& p : batch) out.record(write(p));
    return out;
  };
}

bool PacketWriterTestAccess::wait_idle(PacketWriter& writer, std::chrono::milliseconds limit) {
  std::unique_lock lock(writer.mu_);
  // An empty queue is not enough: both flags must be clear too.
  return writer.idle_.wait_for(lock, limit, [&] {
    return writer.queue_.empty() && !writer.busy_ && !writer.writing_inline_;
  });
}

}  // namespace tvx::platform
