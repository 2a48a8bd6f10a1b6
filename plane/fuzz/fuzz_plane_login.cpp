// A plane between start and ready, fed the server's side of the login built
// around the fuzzed bytes with the session's keys: handshake answers, key
// changes and login answers, each either right where it must be right (the
// echoed client key, the pending handshake's number, the login request's id,
// the proof) or fuzzed there too. Records, until the input ends:
//   0: handshake answer (command 1): flags, session id, value, blob of extra bytes
//   1: key change (command 3): flags, blob key, blob proof
//   2: login answer (command 6): flags, blob of the answer's protobuf bytes
//   3: any control frame: flags, command, seq (u32), blob body
//   4: a tick of n x 50 ms
// flags bit 0: fuzzed where it must be right; bit 1: a plain (unencrypted)
// frame; bit 2: the session id of the plane's session rather than the fixed one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "login.h"
#include "packet.h"
#include "ready_plane.h"
#include "sealed_frames.h"

using namespace tvx;
using namespace tvx::plane_fuzz;
using namespace tvx::plane_test;

namespace {

constexpr std::uint64_t kSid = 0x1122334455667788ull;

void check(bool ok) {
  if (!ok) std::abort();
}

// The sequence number of the handshake still waiting for its answer, or 0.
std::uint32_t pending_handshake(const plane::Session& s) {
  for (const auto& [seq, f] : s.pending) {
    auto header = plane::udp_frame::FrameHeader::decode(f.frame);
    if (header && header->command == 0) return seq;
  }
  return 0;
}

std::uint32_t next_seq(std::uint32_t& counter) { return ++counter; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InProcessWorld w;
  if (!w.prepare("fec", access::DataReply::Echo)) std::abort();
  TvxPlaneHandle* h = w.handle.get();
  std::vector<std::uint8_t> buf(TVX_PLANE_MAX_DATAGRAM);
  while (tvx_plane_pull(h, buf.data(), buf.size()) > 0) {
  }
  plane::XorShiftRng rng(13);
  std::uint32_t server_seq = 500;

  Cursor in(data, size);
  while (!in.done()) {
    plane::Plane& p = w.plane();
    const plane::Session& s = p.session();
    const std::uint8_t type = in.u8() % 5;
    const std::uint8_t flags = type == 4 ? 0 : in.u8();
    const bool fuzzed = flags & 1, plain = flags & 2;
    const std::uint64_t sid = (flags & 4) ? s.session_id : kSid;
    Bytes dg;
    switch (type) {
      case 0: {
        const std::uint64_t h_id = fuzzed ? in.u64() : kSid;
        plane::pack::PackWriter body;
        Bytes echoed = s.client_pub;
        if (fuzzed) {
          const ByteView e = in.blob();
          echoed.assign(e.begin(), e.end());
        }
        body.bytes(echoed).u64(fuzzed ? in.u64() : h_id).bytes(in.blob());
        body.u32(fuzzed ? in.u32() : pending_handshake(s)).u64(in.u64());
        dg = control_datagram(s, h_id, 1, next_seq(server_seq), body.data(), !plain, rng);
        break;
      }
      case 1: {
        const std::uint32_t seq = next_seq(server_seq);
        const ByteView key = in.blob();
        Bytes proof;
        if (fuzzed) {
          const ByteView pr = in.blob();
          proof.assign(pr.begin(), pr.end());
        } else {
          proof = *plane::aes_cbc::cbc_crypt(s.aes_key.view(), plane::aes_cbc::generate_aes_iv_key(seq), s.client_pub, true);
        }
        plane::pack::PackWriter body;
        body.bytes(key).bytes(proof);
        dg = control_datagram(s, sid, 3, seq, body.data(), plain, rng);
        break;
      }
      case 2: {
        std::uint32_t id = 0;
        if (const auto* auth = std::get_if<plane::state::Authenticating>(&p.state())) id = auth->login_id;
        if (fuzzed) id = in.u32();
        plane::pack::PackWriter body;
        body.u32(id).bytes(plane::lz4_frame::lz4_compress(in.blob()));
        dg = control_datagram(s, sid, 6, next_seq(server_seq), body.data(), !plain, rng);
        break;
      }
      case 3: {
        const std::uint8_t command = in.u8();
        const std::uint32_t seq = in.u32();
        dg = control_datagram(s, sid, command, seq, in.blob(), !plain, rng);
        break;
      }
      case 4:
        w.now += 50 * static_cast<std::uint64_t>(in.u8());
        (void)tvx_plane_tick(h, w.now);
        break;
    }
    if (!dg.empty() && dg.size() <= TVX_PLANE_MAX_DATAGRAM) (void)tvx_plane_push(h, dg.data(), dg.size());
    while (tvx_plane_pull(h, buf.data(), buf.size()) > 0) {
    }

    const int32_t status = tvx_plane_status(h);
    check(status >= TVX_PLANE_PENDING && status <= TVX_PLANE_TIMED_OUT);
    // Ready only with a session the server gave; rejected only by an answer.
    if (status == TVX_PLANE_READY) check(w.plane().session().session_id != 0);
    if (w.plane().terminal()) {
      check(tvx_plane_pull(h, buf.data(), buf.size()) == 0);
      break;
    }
    check(w.plane().session().fragment_bytes() <= plane::Session::kMaxPartialBytes);
  }
  return 0;
}
