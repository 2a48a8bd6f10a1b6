#pragma once
// Server datagrams built around fuzzed bytes with the session's own keys, so
// that they open and decrypt and the bytes reach the parsers behind the
// envelope and the cipher.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "access_server/packet.h"
#include "cursor.h"
#include "aes_cbc.h"
#include "frame_header.h"
#include "pack.h"
#include "session.h"
#include "shuffle.h"

namespace tvx::plane_fuzz {

using plane::Bytes;
using plane::ByteView;

// Marker, header and body; the body is encrypted behind its sequence number
// unless the frame is a plain one.
inline Bytes control_datagram(const plane::Session& s, std::uint64_t sid, std::uint8_t command, std::uint32_t seq,
                              ByteView body, bool encrypt, plane::XorShiftRng& rng) {
  plane::pack::PackWriter w;
  w.u8(0);
  plane::udp_frame::FrameHeader{seq, 3, command, sid}.encode(w);
  if (encrypt) {
    plane::pack::PackWriter pt;
    pt.u32(seq).raw(body);
    auto ct = plane::aes_cbc::encode_aes(s.aes_key.view(), pt.data(), true, plane::aes_cbc::generate_aes_iv_key(seq));
    if (!ct) std::abort();
    w.raw(*ct);
  } else {
    w.raw(body);
  }
  return *plane::shuffle::shuf_packet(w.data(), s.shuf_key.view(), rng);
}

// A data packet of `kind` as the server sends it.
inline Bytes data_datagram(const plane::Session& s, std::uint8_t kind, ByteView body, plane::XorShiftRng& rng) {
  auto payload = access::build_server_data(kind, access::View(body.data(), body.size()),
                                           access::View(s.aes_key.view().data(), s.aes_key.view().size()));
  if (!payload) std::abort();
  return *plane::shuffle::shuf_packet(*payload, s.shuf_key.view(), rng);
}

}  // namespace tvx::plane_fuzz
