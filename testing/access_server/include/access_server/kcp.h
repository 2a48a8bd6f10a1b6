// The server's side of the KCP-style reliable transport.
#pragma once

#include <map>
#include <utility>

#include "bytes.h"

namespace tvx::access {

inline constexpr size_t kKcpHeader = 18;

enum KcpCmd : uint8_t { kKcpPush = 1, kKcpAck = 2, kKcpAsk = 3, kKcpTell = 4, kKcpPushFin = 5 };

struct Segment {
  uint32_t conv = 0;
  uint8_t cmd = 0;
  uint8_t frg = 0;
  uint16_t wnd = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  Bytes data;
};
Bytes encode_segment(const Segment& s);
std::optional<std::vector<Segment>> decode_segments(View data);

struct KcpStats {
  uint64_t segments_in = 0;
  uint64_t retransmits = 0;
  uint64_t delivered = 0;
};

class Kcp {
 public:
  explicit Kcp(uint32_t conv = 1) : conv_(conv) {}
  // Segments to transmit now; nothing for a packet of more than 255 fragments.
  std::optional<std::vector<Bytes>> send(View packet, uint64_t now);
  std::vector<Bytes> flush(uint64_t now);
  // Replies (acks, window tells); nothing for a malformed datagram or a foreign conv.
  std::optional<std::vector<Bytes>> input(View datagram, uint64_t now);
  std::vector<Bytes> take_delivered() { return std::exchange(delivered_, {}); }

  bool dead() const { return dead_; }
  uint32_t rto() const { return rto_; }
  size_t in_flight() const { return snd_buf_.size(); }
  const KcpStats& stats() const { return stats_; }

 private:
  struct Sent {
    Bytes data;
    uint64_t last = 0;
    uint32_t count = 0;
    uint8_t frg = 0;
  };
  Bytes make(uint8_t cmd, uint32_t sn, uint8_t frg, View data) const;
  uint16_t wnd() const;
  void update_una();

  uint32_t conv_;
  uint32_t mss_ = 1420;
  uint32_t rto_ = 200, minrto_ = 50;
  uint32_t snd_wnd_ = 512, rcv_wnd_ = 1024, rmt_wnd_ = 512;
  uint32_t srtt_ = 0, rttval_ = 0;
  bool have_rtt_ = false;
  uint32_t snd_nxt_ = 0, snd_una_ = 0, rcv_nxt_ = 0;
  std::map<uint32_t, Sent> snd_buf_;
  std::map<uint32_t, Segment> rcv_buf_;
  Bytes joining_;
  std::vector<Bytes> delivered_;
  bool dead_ = false;
  bool peer_finished_ = false;
  KcpStats stats_;
};

}  // namespace tvx::access
