// The control channel's received-frame handling, driven as a sequence against
// one session so that joining, acknowledgements and duplicates carry state from
// frame to frame. Each record is [command, seq (4), length (2), body]; bodies
// are encrypted here and sealed into envelopes, so the fuzzed bytes reach the
// parsers behind the cipher.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "aes_cbc.h"
#include "classify.h"
#include "frame_header.h"
#include "frames.h"
#include "pack.h"
#include "shuffle.h"

using namespace tvx::plane;

namespace {

constexpr std::uint64_t kSid = 0x55AA;

void check(bool ok) {
  if (!ok) std::abort();
}

Session make_session() {
  Bytes server_pub(32, 0x09);  // the base point: a valid public key
  Bytes priv(32, 0x42);
  Session s(server_pub, priv, Bytes(16, 0x11), Bytes(16, 0x22), 1000);
  s.session_id = kSid;
  s.ping_enabled = true;
  return s;
}

Bytes sealed_frame(Session& s, XorShiftRng& rng, std::uint8_t command, std::uint32_t seq,
                   ByteView body, bool encrypt) {
  pack::PackWriter w;
  w.u8(0);
  udp_frame::FrameHeader{seq, 3, command, kSid}.encode(w);
  if (encrypt) {
    pack::PackWriter pt;
    pt.u32(seq).raw(body);
    w.raw(*aes_cbc::encode_aes(s.aes_key.view(), pt.data(), true, aes_cbc::generate_aes_iv_key(seq)));
  } else {
    w.raw(body);
  }
  return *shuffle::shuf_packet(w.data(), s.shuf_key.view(), rng);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Session s = make_session();
  XorShiftRng rng(7);
  // A few frames of our own, for acknowledgements and responses to release.
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t id = s.next_seq();
    check(build_message_frames(s, 4, id, "q", Bytes(i * 700, 1), rng, 0).ok());
  }

  pack::PackReader r(ByteView(data, size));
  std::uint64_t clock = 0;
  while (r.remaining() >= 7) {
    const std::uint8_t command = *r.u8();
    const std::uint32_t seq = *r.u32();
    const std::uint8_t hi = *r.u8(), lo = *r.u8();
    const std::size_t len = std::min<std::size_t>((std::size_t{hi} << 8) | lo, r.remaining());
    const ByteView body = r.rest().first(len);
    r = pack::PackReader(r.rest().subspan(len));

    const bool plain = command == 2 || command == 3 || command == 14;
    const Bytes dg = sealed_frame(s, rng, command, seq, body, !plain && (command & 0x80) == 0);
    clock += 7;
    auto decoded = decode_datagram(s, dg, clock);
    if (decoded && decoded->ack) check(build_ack_frame(s, *decoded->ack, rng).ok());
    (void)s.retransmit_due(clock);

    check(s.fragments.size() <= Session::kMaxPartialMessages);
    check(s.fragment_bytes() <= Session::kMaxPartialBytes);
  }
  return 0;
}
