#pragma once
// The 16-byte header of every control frame and the control command numbers.

#include <cstddef>
#include <cstdint>

#include "common/result.h"
#include "pack.h"

namespace tvx::plane::udp_frame {

inline constexpr std::size_t kFrameHeaderSize = 16;
// A control frame sits behind one 0x00 byte inside the shuffle envelope.
inline constexpr std::uint8_t kControlMarker = 0x00;
inline constexpr std::size_t kControlFrameMin = 1 + kFrameHeaderSize;
// Messages are cut into chunks of at most this many bytes.
inline constexpr std::size_t kChunkSize = 1100;
inline constexpr std::uint8_t kAckFlags = 6;

enum class ControlCommand : std::uint8_t {
  Handshake = 0,
  HandshakeAccepted = 1,
  Close = 2,
  KeyChange = 3,
  Request = 4,
  Notice = 5,
  Response = 6,
  RequestFragment = 7,
  LastRequestFragment = 8,
  NoticeFragment = 9,
  LastNoticeFragment = 10,
  ResponseFragment = 11,
  LastResponseFragment = 12,
  Acknowledgement = 13,
  CloseKeyed = 14,
  AcknowledgeOnly = 15,
  CloseEncrypted = 19,
};

struct FrameHeader {
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
  std::uint8_t command = 0;  // a ControlCommand, kept raw: unknown numbers are legal on the wire
  std::uint64_t session_id = 0;

  void encode(pack::PackWriter& w) const;
  Bytes encode() const;
  // Fails with "header shorter than 16".
  static Result<FrameHeader> decode(ByteView data);
};

}  // namespace tvx::plane::udp_frame
