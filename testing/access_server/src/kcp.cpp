/*
 * Cuts packets into numbered segments, resends them until acknowledged, and joins the peer's
 * segments back into packets in order. send queues fragments and flush decides what goes out; the
 * caller must keep calling flush with the current time, as resends happen nowhere else. input
 * applies a datagram's acknowledgements, stores its data and returns the replies, and whole
 * packets wait for take_delivered.
 */
#include "kcp.h"

#include <algorithm>

namespace tvx::access {
namespace {
constexpr uint32_t kDeadAfter = 20;
constexpr uint32_t kMaxRto = 2000;
}  // namespace

Bytes encode_segment(const Segment& s) {
  Bytes out;
  put_le32(out, s.conv);
  out.push_back(s.cmd);
  out.push_back(s.frg);
  put_le16(out, s.wnd);
  put_le32(out, s.sn);
  put_le32(out, s.una);
  put_le16(out, static_cast<uint16_t>(s.data.size()));
  append(out, view(s.data));
  return out;
}

std::optional<std::vector<Segment>> decode_segments(View b) {
  std::vector<Segment> out;
  size_t pos = 0;
  while (pos < b.size()) {
    if (b.size() - pos < kKcpHeader) return std::nullopt;
    const uint8_t* h = b.data() + pos;
    Segment s;
    s.conv = get_le32(h);
    s.cmd = h[4];
    s.frg = h[5];
    s.wnd = get_le16(h + 6);
    s.sn = get_le32(h + 8);
    s.una = get_le32(h + 12);
    uint16_t len = get_le16(h + 16);
    // Checks the claimed length against what is left before copying. One bad segment refuses the
    // whole datagram, so input applies nothing from it.
    if (b.size() - pos - kKcpHeader < len) return std::nullopt;
    if (s.cmd > 5) return std::nullopt;
    s.data.assign(h + kKcpHeader, h + kKcpHeader + len);
    pos += kKcpHeader + len;
    out.push_back(std::move(s));
  }
  return out;
}

uint16_t Kcp::wnd() const {
  size_t held = rcv_buf_.size();
  // Advertises the free slots, with a floor of 2 so that a full buffer does not announce a closed
  // window.
  return static_cast<uint16_t>(held < rcv_wnd_ ? rcv_wnd_ - held : 2);
}

Bytes Kcp::make(uint8_t cmd, uint32_t sn, uint8_t frg, View data) const {
  Segment s{conv_, cmd, frg, wnd(), sn, rcv_nxt_, Bytes(data.begin(), data.end())};
  return encode_segment(s);
}

// The map is ordered, so its first key is the oldest unacknowledged number; with nothing waiting
// it is the next number to be used.
void Kcp::update_una() { snd_una_ = snd_buf_.empty() ? snd_nxt_ : snd_buf_.begin()->first; }

std::optional<std::vector<Bytes>> Kcp::send(View packet, uint64_t now) {
  if (packet.empty() || dead_ || peer_finished_) return std::vector<Bytes>{};
  size_t count = (packet.size() + mss_ - 1) / mss_;
  if (count > 255) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    size_t at = i * mss_;
    size_t n = std::min<size_t>(mss_, packet.size() - at);
    Sent s;
    s.data.assign(packet.begin() + static_cast<std::ptrdiff_t>(at),
                  packet.begin() + static_cast<std::ptrdiff_t>(at + n));
    // Counts down to 0, which marks the end of a packet. With 1420 bytes per segment, 3000 bytes
    // become pieces of 1420, 1420 and 160 numbered 2, 1, 0.
    s.frg = static_cast<uint8_t>(count - 1 - i);
    snd_buf_.emplace(snd_nxt_++, std::move(s));
  }
  return flush(now);
}

std::vector<Bytes> Kcp::flush(uint64_t now) {
  std::vector<Bytes> out;
  if (snd_buf_.empty() || dead_) return out;
  uint32_t in_flight = 0;
  for (const auto& [sn, s] : snd_buf_)
    if (s.count > 0) ++in_flight;
  uint32_t window = std::min(snd_wnd_ > in_flight ? snd_wnd_ - in_flight : 0, rmt_wnd_);
  // Resends may exceed the window: at least 10 are allowed per flush, so a closed peer window does
  // not stop the recovery of lost segments.
  uint32_t cap = std::max<uint32_t>(window, 10);
  uint32_t sent = 0, resent = 0;
  for (auto& [sn, s] : snd_buf_) {
    bool go = false;
    if (s.count == 0) {
      go = sent < window;
    } else {
      uint64_t m = s.count < 8 ? 1 : s.count - 5;
      // With an rto of 200 ms, a segment sent up to 7 times waits 100 + 200 = 300 ms for its next
      // turn. After the 8th sending the factor is 3 and the wait 700 ms, growing by 200 ms each
      // time.
      if (now >= s.last + rto_ / 2 + m * rto_ && resent < cap) {
        go = true;
        ++resent;
        ++stats_.retransmits;
      }
    }
    if (!go) continue;
    ++s.count;
    s.last = now;
    ++sent;
    // The 20th sending still goes out, but from then on send and flush produce nothing.
    if (s.count >= kDeadAfter) dead_ = true;
    out.push_back(make(kKcpPush, sn, s.frg, view(s.data)));
  }
  return out;
}

std::optional<std::vector<Bytes>> Kcp::input(View datagram, uint64_t now) {
  auto segs = decode_segments(datagram);
  if (!segs) return std::nullopt;
  std::vector<Bytes> replies;
  for (auto& seg : *segs) {
    if (seg.conv != conv_) return std::nullopt;
    ++stats_.segments_in;
    rmt_wnd_ = seg.wnd;
    // una confirms everything below it, which makes up for lost single acknowledgements. These
    // removals give no round-trip sample.
    snd_buf_.erase(snd_buf_.begin(), snd_buf_.lower_bound(seg.una));
    update_una();
    switch (seg.cmd) {
      case kKcpPush:
      case kKcpPushFin: {
        const bool fin = seg.cmd == kKcpPushFin;
        if (uint64_t{seg.sn} > uint64_t{rcv_nxt_} + rcv_wnd_ + rcv_wnd_ / 2) {
          replies.push_back(make(kKcpTell, 0, 0, {}));
        } else {
          // Duplicates are acknowledged too, since the first acknowledgement may have been lost.
          // It is built before rcv_nxt_ advances below, so for a new segment its una does not pass
          // the number it confirms.
          replies.push_back(make(kKcpAck, seg.sn, 0, {}));
          if (seg.sn >= rcv_nxt_ && !rcv_buf_.count(seg.sn)) rcv_buf_.emplace(seg.sn, std::move(seg));
        }
        // Delivers the unbroken run from rcv_nxt_ on; a gap ends the loop and later segments stay
        // buffered.
        for (auto it = rcv_buf_.find(rcv_nxt_); it != rcv_buf_.end(); it = rcv_buf_.find(rcv_nxt_)) {
          append(joining_, view(it->second.data));
          bool last = it->second.frg == 0;
          rcv_buf_.erase(it);
          ++rcv_nxt_;
          if (last) {
            delivered_.push_back(std::exchange(joining_, {}));
            ++stats_.delivered;
          }
        }
        if (fin) peer_finished_ = true;
        break;
      }
      case kKcpAck: {
        auto it = snd_buf_.find(seg.sn);
        if (it != snd_buf_.end()) {
          uint64_t rtt = std::clamp<uint64_t>(now - std::min(now, it->second.last), 1, 0xFFFFFFFF);
          snd_buf_.erase(it);
          auto r = static_cast<uint32_t>(rtt);
          if (!have_rtt_) {
            srtt_ = r;
            rttval_ = r / 2;
            have_rtt_ = true;
          } else {
            uint32_t delta = r > srtt_ ? r - srtt_ : srtt_ - r;
            rttval_ = static_cast<uint32_t>((uint64_t{delta} + 3ull * rttval_) / 4);
            srtt_ = std::max<uint32_t>(static_cast<uint32_t>((uint64_t{r} + 7ull * srtt_) / 8), 1);
          }
          // A first sample of 40 gives srtt 40, rttval 20 and rto 120. A second of 80 gives rttval
          // (40 + 60) / 4 = 25, srtt (80 + 280) / 8 = 45 and rto 145, then limited to 50 to 2000
          // ms.
          uint64_t rto = uint64_t{srtt_} + std::max<uint64_t>(4ull * rttval_, 1);
          rto_ = static_cast<uint32_t>(std::clamp<uint64_t>(rto, minrto_, kMaxRto));
        }
        update_una();
        break;
      }
      case kKcpAsk:
        replies.push_back(make(kKcpTell, 0, 0, {}));
        break;
      default:
        break;
    }
  }
  return replies;
}

}  // namespace tvx::access
