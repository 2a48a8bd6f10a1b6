// The KCP decoder and state machine on any input. Beside the transport runs a
// plain model of its send buffer that walks every entry as the rules read; the
// segments each send and flush transmit must be the model's, so the bounded,
// incremental flush never sends a different segment, or at a different time.
// Records, until the input ends:
//   0: a raw datagram into input (blob)
//   1: well-formed segments into input: count, then per segment cmd, frg,
//      wnd (u16), sn and una (u16, near the counters), blob data
//   2: send a packet: u16 n gives (n & 0x3FF) x 37 bytes, or with its top bit
//      the largest packet (n even) or one byte more (n odd)
//   3: flush after advancing the clock by n ms (u16)

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "kcp.h"
#include "cursor.h"

using namespace tvx::kcp;
using tvx::plane_fuzz::Cursor;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The send buffer as a plain ordered walk: sn -> (transmissions, last time).
struct SendModel {
  struct Entry {
    std::uint32_t count = 0;
    std::uint64_t last = 0;
  };
  std::map<std::uint32_t, Entry> buf;
  std::uint32_t snd_nxt = 0;
  std::uint32_t rmt_wnd = kInitialRemoteWindow;
  bool dead = false;
  bool finished = false;

  std::vector<std::uint32_t> flush(std::uint64_t now, std::uint32_t rto) {
    std::vector<std::uint32_t> out;
    if (buf.empty() || dead) return out;
    std::uint32_t in_flight = 0;
    for (const auto& [sn, e] : buf) in_flight += e.count > 0;
    const std::uint32_t window = std::min(kSendWindow > in_flight ? kSendWindow - in_flight : 0u, rmt_wnd);
    const std::uint32_t cap = std::max(window, kMinResendCap);
    std::uint32_t sent = 0, resent = 0;
    bool closed = false;
    for (auto& [sn, e] : buf) {
      bool go = false;
      if (e.count == 0) {
        if (!closed && sent < window) go = true;
        else closed = true;
      } else {
        const std::uint64_t m = e.count < 8 ? 1 : e.count - 5;
        if (now >= e.last + rto / 2 + m * rto && resent < cap) {
          go = true;
          ++resent;
        }
      }
      if (!go) continue;
      ++e.count;
      e.last = now;
      ++sent;
      out.push_back(sn);
      if (e.count >= kDeadLinkTransmissions) dead = true;
    }
    return out;
  }

  std::vector<std::uint32_t> send(std::size_t size, std::uint64_t now, std::uint32_t rto) {
    if (size == 0 || dead || finished) return {};
    const std::size_t count = (size + kMss - 1) / kMss;
    if (count > kMaxFragments) return {};
    if (buf.size() + count <= kMaxSendSegments) {
      for (std::size_t i = 0; i < count; ++i) buf.emplace(snd_nxt++, Entry{});
    }
    return flush(now, rto);
  }

  void input(const std::vector<Segment>& segments) {
    for (const auto& s : segments) {
      if (s.conv != kConv) return;
      rmt_wnd = s.wnd;
      buf.erase(buf.begin(), buf.lower_bound(s.una));
      if (s.cmd == kAck) buf.erase(s.sn);
      if (s.cmd == kPushFinished) finished = true;
    }
  }
};

std::vector<std::uint32_t> pushed_sns(const std::vector<Bytes>& out) {
  std::vector<std::uint32_t> sns;
  for (const auto& b : out) {
    auto segs = decode_segments(b);
    check(segs.ok());
    for (const auto& s : *segs) {
      check(s.cmd == kPush && s.conv == kConv);
      sns.push_back(s.sn);
    }
  }
  return sns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Kcp k;
  SendModel model;
  std::uint64_t now = 1000;
  static const Bytes filler(kMaxFragments * kMss + kMss, 0x45);
  Cursor in(data, size);
  while (!in.done()) {
    switch (in.u8() % 4) {
      case 0:
      case 1: {
        Bytes datagram;
        if (in.u8() & 1) {
          const auto raw = in.blob();
          datagram.assign(raw.begin(), raw.end());
        } else {
          for (int n = in.u8() % 8; n > 0; --n) {
            Segment s;
            s.conv = (in.u8() & 0x0F) == 0x0F ? 2 : kConv;
            s.cmd = in.u8() % 6;
            s.frg = in.u8();
            s.wnd = in.u16();
            s.sn = k.rcv_nxt() + in.u16() % 2048;
            s.una = k.snd_una() + in.u16() % 600;
            const auto d = in.blob();
            s.data.assign(d.begin(), d.end());
            const Bytes e = encode_segment(s);
            datagram.insert(datagram.end(), e.begin(), e.end());
          }
        }
        auto decoded = decode_segments(datagram);
        auto views = split_segments(datagram.data(), datagram.size());
        check(decoded.ok() == views.ok());
        if (decoded) {
          check(decoded->size() == views->size());
          for (std::size_t i = 0; i < decoded->size(); ++i) {
            const Bytes again = encode_segment((*decoded)[i]);
            check(again == Bytes((*views)[i].begin(), (*views)[i].end()));
          }
        } else {
          check(decoded.error() == views.error());
        }
        auto replies = k.input(datagram.data(), datagram.size(), now);
        if (decoded) model.input(*decoded);
        if (replies) check(decode_segments(*replies).ok());
        while (!k.delivered().empty()) {
          check(k.delivered().front().size() <= kMaxReassemblyBytes);
          k.delivered().pop_front();
        }
        break;
      }
      case 2: {
        const std::uint16_t v = in.u16();
        const std::size_t n = (v & 0x8000) ? kMaxFragments * kMss + (v & 1) : (v & 0x3FF) * 37u;
        // Nothing is cut for an empty packet, a dead link or a finished peer.
        const bool refused = n != 0 && !model.dead && !model.finished && (n + kMss - 1) / kMss > kMaxFragments;
        auto out = k.send(filler.data(), n, now);
        auto expect = model.send(n, now, k.rto());
        check(out.ok() == !refused);
        if (out) check(pushed_sns({*out}) == expect);
        break;
      }
      case 3: {
        now += in.u16();
        check(pushed_sns(k.flush(now)) == model.flush(now, k.rto()));
        break;
      }
    }
    check(k.dead() == model.dead);
    check(k.send_buffered() == model.buf.size());
    check(k.send_buffered() <= kMaxSendSegments);
    check(k.in_flight() <= kSendWindow && k.in_flight() <= k.send_buffered());
    check(k.send_buffered_bytes() <= k.send_buffered() * kMss);
    check(k.receive_buffered() <= kReceiveWindow + kReceiveWindow / 2 + 1);
    check(k.reassembly_bytes() <= kMaxReassemblyBytes);
    check(k.snd_una() <= k.snd_nxt());
  }
  return 0;
}
