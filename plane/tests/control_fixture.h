#pragma once
// Keys and small builders shared by the control-channel tests.

#include <cstdint>
#include <string>
#include <vector>

#include "frame_header.h"
#include "pack.h"
#include "session.h"
#include "support/bytes.h"

namespace tvx::plane::testing {

inline Bytes filled(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// RFC 7748 section 6.1: Bob's key pair stands in for the server.
inline const Bytes kAlicePriv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
inline const Bytes kAlicePub = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
inline const Bytes kBobPriv = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
inline const Bytes kBobPub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

inline Session make_session(std::uint32_t counter = 1000) {
  return Session(kBobPub, kAlicePriv, filled(16, 0x10), filled(32, 0x40), counter);
}

// A stored frame whose header says handshake, enough for the pending map.
inline Bytes handshake_stub(std::uint32_t seq) {
  udp_frame::FrameHeader h{seq, 3, 0, 0};
  return h.encode();
}

// The body of command 1 as an access server would send it (decrypted).
inline Bytes accept_body(const Bytes& client_pub, std::uint64_t sid, std::uint32_t handshake_seq,
                         std::uint64_t value = 7) {
  pack::PackWriter w;
  w.bytes(client_pub).u64(sid).bytes(Bytes{1, 2, 3}).u32(handshake_seq).u64(value);
  return w.take();
}

// Starts a session on the virtual clock: handshake sent at sent_ms, accepted at accepted_ms.
inline void establish(Session& s, std::uint64_t sid, std::uint64_t sent_ms, std::uint64_t accepted_ms) {
  const std::uint32_t seq = s.next_seq();
  s.track_pending(seq, seq, handshake_stub(seq), sent_ms);
  auto r = s.accept_handshake(sid, accept_body(s.client_pub, sid, seq), accepted_ms);
  if (!r || !std::holds_alternative<inbound::HandshakeAccepted>(*r)) std::abort();
}

inline Bytes ack_body(std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges,
                      int count = -1, std::size_t padding = 0) {
  pack::PackWriter w;
  w.u8(static_cast<std::uint8_t>(count < 0 ? ranges.size() : count));
  for (auto [a, b] : ranges) w.u32(a).u32(b);
  for (std::size_t i = 0; i < padding; ++i) w.u8(0);
  return w.take();
}

}  // namespace tvx::plane::testing
