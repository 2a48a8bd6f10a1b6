#pragma once
// KCP-style reliable transport for the "kcp" data mode: packets cut into
// segments, acknowledged and retransmitted until they are, delivered whole and
// in order. The caller's clock paces everything; there is no timer here.

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace tvx::kcp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHeaderSize = 18;
inline constexpr std::uint32_t kConv = 1;
inline constexpr std::uint32_t kMss = 1420;
inline constexpr std::uint32_t kInitialRto = 200;
inline constexpr std::uint32_t kMinRto = 50;
inline constexpr std::uint32_t kMaxRto = 2000;
inline constexpr std::uint32_t kSendWindow = 512;
inline constexpr std::uint32_t kReceiveWindow = 1024;
inline constexpr std::uint32_t kInitialRemoteWindow = 512;
inline constexpr std::uint32_t kDeadLinkTransmissions = 20;
inline constexpr std::uint32_t kMaxFragments = 255;
inline constexpr std::uint32_t kMinResendCap = 10;
// Segments the send buffer holds at most: two send windows. A packet that does
// not fit is dropped whole, as a full router queue drops it; a peer that keeps
// its window closed then costs this much memory and no more.
inline constexpr std::size_t kMaxSendSegments = 2 * kSendWindow;
// A packet being joined never holds more than the fragments a sender can
// announce, nor more bytes than those fragments carry; past that the partial
// packet is dropped rather than grown without bound.
inline constexpr std::size_t kMaxReassemblySegments = kMaxFragments + 1;
inline constexpr std::size_t kMaxReassemblyBytes = kMaxReassemblySegments * kMss;

enum Cmd : std::uint8_t {
  kPush = 1,
  kAck = 2,
  kWindowAsk = 3,
  kWindowTell = 4,
  kPushFinished = 5,
};

struct Segment {
  std::uint32_t conv = 0;
  std::uint8_t cmd = 0;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  Bytes data;

  bool operator==(const Segment&) const = default;
};

Bytes encode_segment(const Segment& s);
// All segments of `bytes`, or "short", "length" or "cmd" for the whole input.
Result<std::vector<Segment>> decode_segments(const std::uint8_t* data, std::size_t size);
inline Result<std::vector<Segment>> decode_segments(const Bytes& b) { return decode_segments(b.data(), b.size()); }
// The encoded segments of `bytes` as views into it, checked as decode_segments
// checks them; each view is what encode_segment of its segment gives.
Result<std::vector<std::span<const std::uint8_t>>> split_segments(const std::uint8_t* data, std::size_t size);

class Kcp {
 public:
  Bytes make_segment(std::uint8_t cmd, std::uint32_t sn, std::uint8_t frg, const Bytes& data) const;

  // Segments to transmit now, concatenated; empty for an empty packet, a dead
  // link or a finished peer. A packet that does not fit in the send buffer is
  // dropped (counted in dropped_packets()) and the result is what a flush sends.
  Result<Bytes> send(const std::uint8_t* packet, std::size_t size, std::uint64_t now_ms);
  std::vector<Bytes> flush(std::uint64_t now_ms);
  // Reply segments (acks, window tells), concatenated; whole packets go to delivered().
  Result<Bytes> input(const std::uint8_t* datagram, std::size_t size, std::uint64_t now_ms);

  std::deque<Bytes>& delivered() { return delivered_; }
  bool dead() const { return dead_; }
  bool peer_finished() const { return peer_finished_; }
  std::uint32_t rto() const { return rto_; }
  std::uint32_t srtt() const { return srtt_; }
  std::uint32_t rttval() const { return rttval_; }
  std::uint32_t snd_nxt() const { return snd_nxt_; }
  std::uint32_t snd_una() const { return snd_una_; }
  std::uint32_t rcv_nxt() const { return rcv_nxt_; }
  std::uint16_t advertised_window() const;
  std::size_t send_buffered() const { return send_buf_.size(); }
  std::size_t send_buffered_bytes() const { return send_bytes_; }
  std::uint32_t in_flight() const { return in_flight_; }
  std::uint64_t dropped_packets() const { return dropped_packets_; }
  std::size_t receive_buffered() const { return recv_buf_.size(); }
  std::size_t reassembly_bytes() const { return reassembly_.size(); }

  // Test hooks for the edges of the send window and the timer.
  void set_remote_window(std::uint32_t w) { rmt_wnd_ = w; }
  void set_rto(std::uint32_t rto) {
    rto_ = rto;
    next_due_ = 0;
  }

 private:
  struct Outgoing {
    Bytes data;
    std::uint64_t last_sent = 0;
    std::uint32_t count = 0;
    std::uint8_t frg = 0;
  };

  using SendBuffer = std::map<std::uint32_t, Outgoing>;

  void update_una();
  void erase_sent(SendBuffer::iterator first, SendBuffer::iterator last);
  void transmit(std::uint32_t sn, Outgoing& seg, std::uint64_t now_ms, std::vector<Bytes>& out);
  void sample_rtt(std::uint64_t rtt);
  void deliver_in_order();

  std::uint32_t conv_ = kConv;
  std::uint32_t mss_ = kMss;
  std::uint32_t rto_ = kInitialRto;
  std::uint32_t minrto_ = kMinRto;
  std::uint32_t snd_wnd_ = kSendWindow;
  std::uint32_t rcv_wnd_ = kReceiveWindow;
  std::uint32_t rmt_wnd_ = kInitialRemoteWindow;
  std::uint32_t srtt_ = 0;
  std::uint32_t rttval_ = 0;
  bool have_rtt_ = false;
  std::uint32_t snd_nxt_ = 0;
  std::uint32_t snd_una_ = 0;
  std::uint32_t rcv_nxt_ = 0;
  // Transmitted entries always precede the never-transmitted ones (new data is
  // sent in sn order), so a flush walks the in-flight part, at most snd_wnd
  // entries, and then only the new entries it can send.
  SendBuffer send_buf_;
  std::uint64_t next_new_sn_ = 0;  // entries from this sn on were never transmitted
  std::uint32_t in_flight_ = 0;    // entries below next_new_sn_
  std::size_t send_bytes_ = 0;   // data bytes held in send_buf_
  // No in-flight entry is due before this time (a lower bound; 0 when unknown).
  std::uint64_t next_due_ = 0;
  std::uint64_t dropped_packets_ = 0;
  std::map<std::uint32_t, Segment> recv_buf_;
  Bytes reassembly_;
  std::size_t reassembly_segments_ = 0;
  std::deque<Bytes> delivered_;
  bool dead_ = false;
  bool peer_finished_ = false;
};

}  // namespace tvx::kcp
