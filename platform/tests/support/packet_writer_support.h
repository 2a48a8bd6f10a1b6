// What the writer's tests use beside its product interface: a write of one
// packet at a time, and a wait for the writer's thread to run dry.
#pragma once

#include <chrono>
#include <functional>

#include "platform/packet_writer.h"

namespace tvx::platform {

// A device written one packet at a time: 0 when the packet went, else an errno.
using WriteOne = std::function<int(const Bytes&)>;
PacketWriter::WriteBatch one_by_one(WriteOne write);

class PacketWriterTestAccess {
 public:
  // Until everything handed over has been written or dropped; false when
  // `limit` passed first.
  static bool wait_idle(PacketWriter& writer, std::chrono::milliseconds limit);
};

}  // namespace tvx::platform
