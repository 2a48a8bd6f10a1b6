/*
 * Writes and reads the fixed 16-byte header; decode takes its integers big-endian.
 */
#include "frame_header.h"

#include <string>

namespace tvx::plane::udp_frame {

void FrameHeader::encode(pack::PackWriter& w) const {
  w.u32(seq).u8(flags).u8(0).u8(command).u8(0).u64(session_id);
}

Bytes FrameHeader::encode() const {
  pack::PackWriter w;
  encode(w);
  return w.take();
}

Result<FrameHeader> FrameHeader::decode(ByteView data) {
  if (data.size() < kFrameHeaderSize) {
    return fail("header shorter than " + std::to_string(kFrameHeaderSize));
  }
  // Bytes 5 and 7, which encode writes as zero, are not checked, and data past the header is
  // ignored.
  FrameHeader h;
  h.seq = pack::get_u32_be(data.data());
  h.flags = data[4];
  h.command = data[6];
  h.session_id = pack::get_u64_be(data.data() + 8);
  return h;
}

}  // namespace tvx::plane::udp_frame
