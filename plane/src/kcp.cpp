/*
 * Implements one end of a KCP-style reliable channel over datagrams. send cuts a packet into
 * numbered segments and calls flush, which resends what is overdue and then transmits new segments
 * as the window allows. input applies a received datagram: acknowledgements release queued
 * segments, and pushed data is acknowledged, put in order and joined into packets in delivered_.
 * It returns only replies, so segments freed to go by a wider window wait for the next flush. Time
 * comes solely from the now_ms arguments, and next_new_sn_ separates segments already transmitted
 * from those still waiting.
 */
#include "kcp.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tvx::kcp {

namespace {

// These helpers are little-endian, unlike the big-endian frame header.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

Bytes encode_segment(const Segment& s) {
  Bytes out;
  out.reserve(kHeaderSize + s.data.size());
  put_u32(out, s.conv);
  out.push_back(s.cmd);
  out.push_back(s.frg);
  put_u16(out, s.wnd);
  put_u32(out, s.sn);
  put_u32(out, s.una);
  // The length field has 16 bits, so a segment's data must not exceed 65535 bytes.
  put_u16(out, static_cast<std::uint16_t>(s.data.size()));
  append(out, s.data);
  return out;
}

Result<std::vector<Segment>> decode_segments(const std::uint8_t* data, std::size_t size) {
  std::vector<Segment> out;
  std::size_t pos = 0;
  while (pos < size) {
    if (size - pos < kHeaderSize) return fail("short");
    const std::uint8_t* p = data + pos;
    Segment s;
    s.conv = get_u32(p);
    s.cmd = p[4];
    s.frg = p[5];
    s.wnd = get_u16(p + 6);
    s.sn = get_u32(p + 8);
    s.una = get_u32(p + 12);
    std::uint16_t len = get_u16(p + 16);
    // The header check above guarantees that this subtraction cannot wrap. One bad segment fails
    // the whole datagram, including those already decoded.
    if (size - pos - kHeaderSize < len) return fail("length");
    if (s.cmd > kPushFinished) return fail("cmd");
    s.data.assign(p + kHeaderSize, p + kHeaderSize + len);
    out.push_back(std::move(s));
    pos += kHeaderSize + len;
  }
  return out;
}

Result<std::vector<std::span<const std::uint8_t>>> split_segments(const std::uint8_t* data, std::size_t size) {
  std::vector<std::span<const std::uint8_t>> out;
  std::size_t pos = 0;
  while (pos < size) {
    if (size - pos < kHeaderSize) return fail("short");
    const std::uint8_t* p = data + pos;
    std::uint16_t len = get_u16(p + 16);
    if (size - pos - kHeaderSize < len) return fail("length");
    if (p[4] > kPushFinished) return fail("cmd");
    // The spans point into the caller's buffer and are valid only as long as it is.
    out.emplace_back(p, kHeaderSize + len);
    pos += kHeaderSize + len;
  }
  return out;
}

std::uint16_t Kcp::advertised_window() const {
  if (recv_buf_.size() < rcv_wnd_) return static_cast<std::uint16_t>(rcv_wnd_ - recv_buf_.size());
  // A full buffer still advertises 2 instead of 0, so the peer is never told to stop completely.
  return 2;
}

Bytes Kcp::make_segment(std::uint8_t cmd, std::uint32_t sn, std::uint8_t frg, const Bytes& data) const {
  // encode_segment's layout, without copying the data into a Segment first.
  Bytes out;
  out.reserve(kHeaderSize + data.size());
  put_u32(out, conv_);
  out.push_back(cmd);
  out.push_back(frg);
  put_u16(out, advertised_window());
  put_u32(out, sn);
  put_u32(out, rcv_nxt_);
  put_u16(out, static_cast<std::uint16_t>(data.size()));
  append(out, data);
  return out;
}

Result<Bytes> Kcp::send(const std::uint8_t* packet, std::size_t size, std::uint64_t now_ms) {
  if (size == 0 || dead_ || peer_finished_) return Bytes{};
  std::size_t count = (size + mss_ - 1) / mss_;
  if (count > kMaxFragments) return fail("too many fragments");
  // A packet is queued whole or dropped whole, since a missing fragment would spoil its
  // reassembly. A drop is only counted, and the flush below still runs.
  if (send_buf_.size() + count > kMaxSendSegments) {
    ++dropped_packets_;
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t off = i * mss_;
      std::size_t len = std::min<std::size_t>(mss_, size - off);
      Outgoing seg;
      seg.data.assign(packet + off, packet + off + len);
      // Fragments count down to 0, which marks the end of the packet: with mss_ = 1000, a
      // 2500-byte packet gets 2, 1, 0.
      seg.frg = static_cast<std::uint8_t>(count - 1 - i);
      send_bytes_ += len;
      send_buf_.emplace_hint(send_buf_.end(), snd_nxt_++, std::move(seg));
    }
  }
  auto segments = flush(now_ms);
  if (segments.size() == 1) return std::move(segments.front());
  Bytes out;
  std::size_t total = 0;
  for (const auto& s : segments) total += s.size();
  out.reserve(total);
  for (const auto& s : segments) append(out, s);
  return out;
}

void Kcp::transmit(std::uint32_t sn, Outgoing& seg, std::uint64_t now_ms, std::vector<Bytes>& out) {
  ++seg.count;
  seg.last_sent = now_ms;
  out.push_back(make_segment(kPush, sn, seg.frg, seg.data));
  // The segment that reaches the limit still goes out, but later calls to send and flush then
  // return nothing.
  if (seg.count >= kDeadLinkTransmissions) dead_ = true;
}

std::vector<Bytes> Kcp::flush(std::uint64_t now_ms) {
  std::vector<Bytes> out;
  if (send_buf_.empty() || dead_) return out;
  // With snd_wnd_ = 32, 30 in flight and a peer window of 10, two new segments may go. Resends
  // have their own minimum cap, so a closed window cannot block recovery.
  std::uint32_t window = std::min(snd_wnd_ > in_flight_ ? snd_wnd_ - in_flight_ : 0u, rmt_wnd_);
  std::uint32_t resend_cap = std::max(window, kMinResendCap);
  std::uint32_t sent = 0, resent = 0;
  auto due_at = [this](const Outgoing& seg) {
    // The wait is 1.5 rto for the first seven transmissions and then grows: with rto_ = 200 it is
    // 300 ms up to count 7 and 700 ms at count 8.
    std::uint64_t m = seg.count < 8 ? 1 : seg.count - 5;
    return seg.last_sent + rto_ / 2 + m * rto_;
  };

  auto it = send_buf_.begin();
  // next_due_ is no later than the earliest due time, so before it the scan over transmitted
  // segments can be skipped.
  if (now_ms >= next_due_) {
    std::uint64_t next = UINT64_MAX;
    for (; it != send_buf_.end() && it->first < next_new_sn_; ++it) {
      Outgoing& seg = it->second;
      if (now_ms >= due_at(seg) && resent < resend_cap) {
        transmit(it->first, seg, now_ms, out);
        ++resent;
        ++sent;
      }
      next = std::min(next, due_at(seg));
    }
    next_due_ = next;
  } else {
    it = send_buf_.lower_bound(next_new_sn_);
  }

  // Resends already counted in sent, so they use up room for new segments.
  for (; it != send_buf_.end() && sent < window; ++it) {
    transmit(it->first, it->second, now_ms, out);
    ++sent;
    ++in_flight_;
    next_new_sn_ = std::uint64_t{it->first} + 1;
    next_due_ = std::min(next_due_, due_at(it->second));
  }
  return out;
}

void Kcp::erase_sent(SendBuffer::iterator first, SendBuffer::iterator last) {
  for (auto it = first; it != last; ++it) {
    // Only segments transmitted at least once were counted in flight; queued ones must not lower
    // the counter.
    if (it->first < next_new_sn_) --in_flight_;
    send_bytes_ -= it->second.data.size();
  }
  send_buf_.erase(first, last);
}

void Kcp::update_una() { snd_una_ = send_buf_.empty() ? snd_nxt_ : send_buf_.begin()->first; }

void Kcp::sample_rtt(std::uint64_t rtt) {
  rtt = std::clamp<std::uint64_t>(rtt, 1, 0xFFFFFFFFull);
  if (!have_rtt_) {
    have_rtt_ = true;
    srtt_ = static_cast<std::uint32_t>(rtt);
    rttval_ = static_cast<std::uint32_t>(rtt / 2);
  } else {
    // The deviation is measured against the old srtt_, so it must be updated first. After a first
    // sample of 100 (srtt 100, rttval 50), a sample of 180 gives rttval 57, srtt 110 and, before
    // clamping, an rto of 338.
    std::uint64_t delta = rtt > srtt_ ? rtt - srtt_ : srtt_ - rtt;
    rttval_ = static_cast<std::uint32_t>((delta + 3ull * rttval_) / 4);
    srtt_ = static_cast<std::uint32_t>(std::max<std::uint64_t>((rtt + 7ull * srtt_) / 8, 1));
  }
  std::uint64_t rto = srtt_ + std::max<std::uint64_t>(4ull * rttval_, 1);
  rto_ = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rto, minrto_, kMaxRto));
  next_due_ = 0;  // a shorter rto may bring due times forward
}

void Kcp::deliver_in_order() {
  for (auto it = recv_buf_.find(rcv_nxt_); it != recv_buf_.end(); it = recv_buf_.find(rcv_nxt_)) {
    Segment seg = std::move(it->second);
    recv_buf_.erase(it);
    ++rcv_nxt_;
    // After a reset, the current segment becomes the start of a new partial packet.
    if (reassembly_segments_ + 1 > kMaxReassemblySegments || reassembly_.size() + seg.data.size() > kMaxReassemblyBytes) {
      // A sender that never ends its packet: drop the partial packet.
      reassembly_.clear();
      reassembly_segments_ = 0;
    }
    append(reassembly_, seg.data);
    ++reassembly_segments_;
    if (seg.frg == 0) {
      delivered_.push_back(std::move(reassembly_));
      reassembly_.clear();
      reassembly_segments_ = 0;
    }
  }
}

Result<Bytes> Kcp::input(const std::uint8_t* datagram, std::size_t size, std::uint64_t now_ms) {
  auto segments = decode_segments(datagram, size);
  // Decoding finishes before any state changes, so a malformed datagram has no effect.
  if (!segments) return fail(std::move(segments).error());
  Bytes replies;
  for (auto& seg : *segments) {
    if (seg.conv != conv_) return fail("channel");
    rmt_wnd_ = seg.wnd;
    // Every segment, whatever its command, confirms all numbers below its una.
    erase_sent(send_buf_.begin(), send_buf_.lower_bound(seg.una));
    update_una();
    switch (seg.cmd) {
      case kPush:
      case kPushFinished: {
        // Computed in 64 bits so it cannot wrap. With rcv_nxt_ = 100 and a window of 32 the limit
        // is 148; segment 149 gets no acknowledgement, only a window report.
        std::uint64_t limit = static_cast<std::uint64_t>(rcv_nxt_) + rcv_wnd_ + rcv_wnd_ / 2;
        if (seg.sn > limit) {
          append(replies, make_segment(kWindowTell, 0, 0, {}));
        } else {
          // Duplicates are acknowledged too, because the earlier acknowledgement may have been
          // lost.
          append(replies, make_segment(kAck, seg.sn, 0, {}));
          if (seg.sn >= rcv_nxt_ && !recv_buf_.count(seg.sn)) recv_buf_.emplace(seg.sn, seg);
          deliver_in_order();
        }
        if (seg.cmd == kPushFinished) peer_finished_ = true;
        break;
      }
      case kAck: {
        auto it = send_buf_.find(seg.sn);
        if (it != send_buf_.end()) {
          // A clock that went backwards counts as 0, which sample_rtt raises to 1. The time must
          // be read before the entry is erased.
          std::uint64_t rtt = now_ms >= it->second.last_sent ? now_ms - it->second.last_sent : 0;
          erase_sent(it, std::next(it));
          sample_rtt(rtt);
        }
        update_una();
        break;
      }
      case kWindowAsk:
        append(replies, make_segment(kWindowTell, 0, 0, {}));
        break;
      default:
        break;
    }
  }
  return replies;
}

}  // namespace tvx::kcp
