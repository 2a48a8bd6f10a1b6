#pragma once
// Building the client's control frames: handshake, message fragments and
// acknowledgements, each sealed in a shuffle envelope.

#include <cstdint>
#include <string_view>
#include <vector>

#include "plane_error.h"
#include "session.h"
#include "shuffle.h"

namespace tvx::plane {

inline constexpr const char* kEccKeyLength = "ecc key is not 32 bytes";
inline constexpr const char* kNoSession = "session id is 0";

// The marker byte 0x00 followed by the frame, in a fresh envelope under the
// session's shuffle key.
PlaneResult<Bytes> seal_control_frame(Session& s, ByteView frame, XorShiftRng& rng);
// A frame from retransmit_due: its marker byte and the frame, in a fresh envelope.
PlaneResult<Bytes> seal_due_frame(Session& s, const DueFrame& due, XorShiftRng& rng);
// The same under a bare shuffle key (a context is made for the call).
PlaneResult<Bytes> seal_control_frame(ByteView shuf_key, ByteView frame, XorShiftRng& rng);
PlaneResult<Bytes> seal_due_frame(ByteView shuf_key, const DueFrame& due, XorShiftRng& rng);

// Records the frame for retransmission.
PlaneResult<Bytes> build_handshake_frame(Session& s, XorShiftRng& rng, std::uint64_t clock_ms);

// `command` is 4 (request) or 5 (notice). One datagram per fragment, in order;
// every fragment is recorded for retransmission.
PlaneResult<std::vector<Bytes>> build_message_frames(Session& s, std::uint8_t command,
                                                     std::uint32_t message_id, std::string_view name,
                                                     ByteView data, XorShiftRng& rng,
                                                     std::uint64_t clock_ms);

// One range holding only `acked`. Never recorded: acknowledgements are not resent.
PlaneResult<Bytes> build_ack_frame(Session& s, std::uint32_t acked, XorShiftRng& rng);

}  // namespace tvx::plane
