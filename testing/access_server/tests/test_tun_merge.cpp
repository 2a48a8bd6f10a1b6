/*
 * Builds TCP/IPv4 packets by hand and checks how many of them tcp_run joins from a given index,
 * then what merged_head writes for such a run. The packets carry valid checksums, so a run ends
 * only for the reason its case sets up. The checksum helpers serve both sides: segment fills the
 * fields with them, and the head test verifies the result with them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tun_merge.h"

namespace tvx::access {
namespace {

// Adds big-endian 16-bit words without folding the carries; an odd last byte counts as the high
// half of a word. Passing an earlier sum as s chains ranges, as the pseudo-header and the TCP
// segment need.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  return s;
}
// Adds the carries back in until 16 bits remain, for example 0x1fffe becomes 0xffff.
uint16_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}
// Higher bits of v are dropped, which put32 relies on for its low half.
void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

struct Seg {
  uint32_t seq;
  size_t payload;
  uint8_t flags = 0x10;
  uint16_t sport = 40000;
};

// A TCP/IPv4 segment with a timestamp option and whole checksums.
Packet segment(const Seg& s) {
  Packet p(20 + 32 + s.payload);
  p[0] = 0x45;
  put16(&p[2], uint32_t(p.size()));
  put16(&p[4], s.seq & 0xffff);  // ids differ per segment
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  const uint8_t addrs[8] = {10, 8, 0, 2, 10, 8, 0, 1};
  std::memcpy(&p[12], addrs, 8);
  // The sum is taken while the checksum field is still zero, so it must follow every other write
  // to the IP header.
  put16(&p[10], uint16_t(~fold(sum16(p.data(), 20))));
  uint8_t* t = &p[20];
  put16(t, s.sport);
  put16(t + 2, 5201);
  put32(t + 4, s.seq);
  put32(t + 8, 777);
  // The header length is in 32-bit words: 8 * 4 = 32 bytes, 20 fixed and 12 of options.
  t[12] = 8 << 4;
  t[13] = s.flags;
  put16(t + 14, 512);
  const uint8_t ts[12] = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 7};
  std::memcpy(t + 20, ts, 12);
  for (size_t i = 0; i < s.payload; ++i) t[32 + i] = uint8_t(i * 7 + s.seq);
  // The pseudo-header is the two addresses, protocol 6 and the TCP length, which leaves out the
  // 20-byte IP header.
  const uint32_t pseudo = sum16(&p[12], 8) + 6 + uint32_t(p.size() - 20);
  put16(t + 16, uint16_t(~fold(sum16(t, p.size() - 20, pseudo))));
  return p;
}

// With the defaults, segment i starts at 5000 + 1000 * i, so the next expected sequence number is
// 7000 after two segments and 8000 after three. The cases below append at these numbers.
std::vector<Packet> stream(size_t n, size_t mss = 1000, uint32_t seq = 5000) {
  std::vector<Packet> out;
  for (size_t i = 0; i < n; ++i) out.push_back(segment({seq + uint32_t(i * mss), mss}));
  return out;
}

TEST(TunMerge, RunsEndWhereTheKernelsOffloadWouldEndThem) {
  struct Case {
    std::string what;
    std::function<std::vector<Packet>()> packets;
    size_t run;
  };
  const std::vector<Case> cases = {
      {"a contiguous stream", [] { return stream(5); }, 5},
      {"a shorter last segment ends it", [] {
         auto v = stream(3);
         v.push_back(segment({8000, 400}));
         v.push_back(segment({8400, 1000}));
         return v;
       }, 4},
      {"PSH on a segment ends the run with it", [] {
         auto v = stream(2);
         v.push_back(segment({7000, 1000, 0x18}));
         v.push_back(segment({8000, 1000}));
         return v;
       }, 3},
      {"a gap in the sequence", [] {
         auto v = stream(2);
         v.push_back(segment({9000, 1000}));
         return v;
       }, 2},
      {"another flow", [] {
         auto v = stream(2);
         v.push_back(segment({7000, 1000, 0x10, 40001}));
         return v;
       }, 2},
      {"a longer segment", [] {
         auto v = stream(2);
         v.push_back(segment({7000, 1200}));
         return v;
       }, 2},
      {"a FIN", [] {
         auto v = stream(2);
         v.push_back(segment({7000, 1000, 0x11}));
         return v;
       }, 2},
      {"a broken checksum", [] {
         auto v = stream(3);
         // Byte 60 lies in the payload, which starts at 52, so only the TCP checksum breaks.
         v[2][60] ^= 1;
         return v;
       }, 2},
      {"a first segment with PSH stands alone", [] {
         std::vector<Packet> v{segment({5000, 1000, 0x18})};
         auto rest = stream(2, 1000, 6000);
         v.insert(v.end(), rest.begin(), rest.end());
         return v;
       }, 1},
      {"a bare ACK stands alone", [] {
         std::vector<Packet> v{segment({5000, 0})};
         return v;
       }, 1},
      {"at most 64 segments", [] { return stream(70, 900); }, 64},
      {"at most 65,535 bytes", [] { return stream(60, 1400); }, 46},
  };
  for (const auto& c : cases) EXPECT_EQ(tcp_run(c.packets(), 0), c.run) << c.what;
}

TEST(TunMerge, TheMergedHeadAsksTheKernelForTheSegmentsItStandsFor) {
  auto v = stream(3);
  v.push_back(segment({8000, 300, 0x18}));
  ASSERT_EQ(tcp_run(v, 0), 4u);
  uint8_t head[kMaxMergedHead];
  const size_t n = merged_head(v, 0, 4, head);
  ASSERT_EQ(n, kVnetHeader + 52);
  uint16_t fields[4];
  // The four 16-bit fields are read in host byte order, unlike the packet's own big-endian fields.
  std::memcpy(fields, head + 2, sizeof fields);
  EXPECT_EQ(head[0], 1);  // needs a checksum
  EXPECT_EQ(head[1], 1);  // TCPv4 segmentation
  EXPECT_EQ(fields[0], 52);
  EXPECT_EQ(fields[1], 1000);
  EXPECT_EQ(fields[2], 20);
  EXPECT_EQ(fields[3], 16);
  const uint8_t* ip = head + kVnetHeader;
  const uint32_t length = 52 + 3000 + 300;
  EXPECT_EQ(uint32_t(ip[2] << 8 | ip[3]), length);
  EXPECT_EQ(fold(sum16(ip, 20)), 0xffff);
  EXPECT_EQ(ip[33], 0x18);  // the last one's PSH
  const uint32_t pseudo = sum16(ip + 12, 8) + 6 + (length - 20);
  // The checksum field holds the folded pseudo-header sum, not complemented, as the kernel expects
  // when it is to finish the checksum itself.
  EXPECT_EQ(uint32_t(ip[36] << 8 | ip[37]), fold(pseudo));
  // Thirteen bytes stop just short of the flags, which differ: 0x10 in the first segment, 0x18 in
  // the head.
  EXPECT_EQ(std::memcmp(ip + 20, v[0].data() + 20, 13), 0);  // ports, seq, ack of the first
}

}  // namespace
}  // namespace tvx::access
