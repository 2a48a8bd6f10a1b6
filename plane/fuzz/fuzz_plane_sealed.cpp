// Server datagrams sealed with the session's keys into a ready plane through
// its C interface, so that every input opens and decrypts and reaches the
// frame parsers, the reassembly, the acknowledgements and both data
// transports. The plane (KCP mode, logged in to the stand-in's engine) keeps
// its state from input to input (building one costs a login) and is built
// again once it has ended and every 256 inputs. Records, until the input ends:
//   0: encrypted control frame: command, seq (u32), blob body
//   1: plain control frame: command, seq (u32), blob body
//   2: data packet: kind selector ('A', 'F', '!' or the byte itself), blob body
//   3: KCP segment: cmd, frg, wnd (u16), sn and una (u16, near the counters), blob data
//   4: an IP packet from the virtual interface (blob), then a tick of n x 10 ms

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kcp.h"
#include "ready_plane.h"
#include "sealed_frames.h"

using namespace tvx;
using namespace tvx::plane_fuzz;
using namespace tvx::plane_test;

namespace {

constexpr std::uint64_t kSid = 0x1122334455667788ull;  // the stand-in's session id in InProcessWorld

void check(bool ok) {
  if (!ok) std::abort();
}

void drain(TvxPlaneHandle* h) {
  static std::vector<std::uint8_t> buf(TVX_PLANE_MAX_DATAGRAM);
  while (tvx_plane_pull(h, buf.data(), buf.size()) > 0) {
  }
  while (tvx_plane_take_tun(h, buf.data(), buf.size()) > 0) {
  }
}

InProcessWorld& world() {
  static InProcessWorld* w = new InProcessWorld();
  static unsigned uses = 0;
  if (uses++ % 256 == 0 || !w->handle || w->plane().terminal()) {
    if (!w->build("kcp")) std::abort();
    drain(w->handle.get());
  }
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InProcessWorld& w = world();
  TvxPlaneHandle* h = w.handle.get();
  static plane::XorShiftRng rng(11);
  const plane::Session& s = w.plane().session();
  check(s.session_id == kSid);

  Cursor in(data, size);
  while (!in.done() && !w.plane().terminal()) {
    Bytes dg;
    const std::uint8_t type = in.u8() % 5;
    switch (type) {
      case 0:
      case 1: {
        const bool plain = type == 1;
        const std::uint8_t command = in.u8();
        const std::uint32_t seq = in.u32();
        dg = control_datagram(s, kSid, command, seq, in.blob(), !plain, rng);
        break;
      }
      case 2: {
        static constexpr std::uint8_t kKinds[] = {'A', 'F', '!'};
        const std::uint8_t sel = in.u8();
        dg = data_datagram(s, sel < 3 ? kKinds[sel] : sel, in.blob(), rng);
        break;
      }
      case 3: {
        kcp::Segment seg;
        seg.conv = kcp::kConv;
        seg.cmd = in.u8() % 6;
        seg.frg = in.u8();
        seg.wnd = in.u16();
        seg.sn = w.plane().kcp().rcv_nxt() + in.u16() % 2048;
        seg.una = w.plane().kcp().snd_una() + in.u16() % 1100;
        const ByteView d = in.blob();
        seg.data.assign(d.begin(), d.end());
        dg = data_datagram(s, '!', kcp::encode_segment(seg), rng);
        break;
      }
      case 4: {
        const ByteView packet = in.blob();
        const int32_t st = tvx_plane_tun_send(h, packet.data(), packet.size());
        check(st == 0 || st == -2);
        w.now += 10 * in.u8();
        check(tvx_plane_tick(h, w.now) == 0 || w.plane().terminal());
        break;
      }
    }
    if (!dg.empty() && dg.size() <= TVX_PLANE_MAX_DATAGRAM) (void)tvx_plane_push(h, dg.data(), dg.size());
    drain(h);
    check(w.plane().session().fragment_bytes() <= plane::Session::kMaxPartialBytes);
    check(w.plane().session().fragments.size() <= plane::Session::kMaxPartialMessages);
    check(w.plane().kcp().send_buffered() <= kcp::kMaxSendSegments);
    const int32_t status = tvx_plane_status(h);
    // A ready plane can only end; it is never sent back to pending or rejected.
    check(status == TVX_PLANE_READY || status == TVX_PLANE_ENDED);
  }
  return 0;
}
