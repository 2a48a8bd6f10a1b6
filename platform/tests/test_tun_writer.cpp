/*
 * Checks both directions of a tunnel device's traffic: how TunWriter turns a batch of packets into
 * device writes, and how read_packet finds the packet behind a virtio-net header. The writer tests
 * feed the same batch through a fake device whose rule accepts or refuses each write, then compare
 * the recorded bytes and the writer's counters. The header test builds raw read buffers by hand
 * and expects either the exact packet back or nullopt.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "net/inet_checksum.h"
#include "net/tun_writer.h"
#include "net/vnet_header.h"
#include "support/tcp_segment.h"

namespace tvx::platform::net {
namespace {

using namespace tvx::platform::testing;

// The device side: every write as one buffer, answered from a rule.
struct Device {
  std::vector<Bytes> writes;
  // Returns 0 to accept a write or an errno value to refuse it. It is looked up on each write, so
  // a test can swap the rule while a writer is already using the device.
  std::function<int(const Bytes&)> answer = [](const Bytes&) { return 0; };

  // The callback keeps a pointer to this Device, so the Device must stay in place and outlive the
  // writer.
  TunWriter::Writev writev() {
    return [this](const iovec* iov, int count) {
      Bytes w;
      for (int i = 0; i < count; ++i) {
        const auto* p = static_cast<const std::uint8_t*>(iov[i].iov_base);
        // Joining the pieces lets tests compare whole writes, however the writer splits header and
        // payload.
        w.insert(w.end(), p, p + iov[i].iov_len);
      }
      const int err = answer(w);
      // Refused writes leave no trace here, so writes.size() counts accepted ones, not attempts.
      if (err == 0) writes.push_back(std::move(w));
      return err;
    };
  }
};

// Byte 1 of the header is the segmentation type; the size check keeps a shorter write from being
// read past its end.
bool merged(const Bytes& w) { return w.size() > 1 && w[1] == kVnetGsoTcp4; }

// Three segments of one flow, a datagram, two of another flow.
std::vector<Bytes> batch() {
  std::vector<Bytes> out;
  for (std::uint32_t i = 0; i < 3; ++i) {
    TcpSegment s;
    // Each seq continues where the previous 500-byte payload ends: 1000, 1500, 2000. That
    // continuity is what makes the three one run.
    s.seq = 1000 + i * 500;
    s.id = static_cast<std::uint16_t>(100 + i);
    s.payload = numbered(500, i * 500);
    out.push_back(s.build());
  }
  out.push_back(ipv4_udp("10.7.0.9", "10.7.0.2", 53, 5353, std::string(30, 'd')));
  for (std::uint32_t i = 0; i < 2; ++i) {
    TcpSegment s;
    // A different source port makes this a separate flow, with seq 7 and then 307. Tests rely on
    // the positions: 0 to 2, the datagram at 3, then 4 and 5.
    s.sport = 40001;
    s.seq = 7 + i * 300;
    s.payload = numbered(300);
    out.push_back(s.build());
  }
  return out;
}

Bytes behind_plain_header(const Bytes& p) {
  Bytes w(kPlainVnetHeader, kPlainVnetHeader + kVnetHeaderSize);
  w.insert(w.end(), p.begin(), p.end());
  return w;
}

TEST(TunWriter, RunsGoAsOneWriteEachAndTheRestBehindAPlainHeader) {
  Device d;
  TunWriter w(d.writev(), true);
  auto packets = batch();
  const auto out = w.write(packets);
  EXPECT_EQ(out.dropped, 0u);
  EXPECT_FALSE(out.failed);
  // Six packets become three writes: a run of three, the datagram, a run of two.
  ASSERT_EQ(d.writes.size(), 3u);
  EXPECT_EQ(w.writes(), 3u);
  std::vector<const Bytes*> a = {&packets[0], &packets[1], &packets[2]};
  std::vector<const Bytes*> b = {&packets[4], &packets[5]};
  EXPECT_EQ(d.writes[0], merged_write(a));
  EXPECT_EQ(d.writes[1], behind_plain_header(packets[3]));
  EXPECT_EQ(d.writes[2], merged_write(b));
  EXPECT_TRUE(w.coalescing());
}

TEST(TunWriter, WithoutMergingEveryPacketIsAWriteOfItsOwn) {
  Device d;
  TunWriter w(d.writev(), false);
  auto packets = batch();
  w.write(packets);
  ASSERT_EQ(d.writes.size(), packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(d.writes[i], behind_plain_header(packets[i])) << i;
}

TEST(TunWriter, ARefusedMergeTurnsMergingOffAndLosesNothing) {
  struct Case {
    int err;
    bool falls_back;  // else the run counts as dropped, as by a full queue
  };
  // EINVAL and EOPNOTSUPP mean the device won't take merged writes at all, so the writer resends
  // singly; EAGAIN and ENOBUFS cost only the packets in that write.
  for (const Case& c : {Case{EINVAL, true}, Case{EOPNOTSUPP, true}, Case{EAGAIN, false}, Case{ENOBUFS, false}}) {
    SCOPED_TRACE(c.err);
    Device d;
    d.answer = [&](const Bytes& w) { return merged(w) ? c.err : 0; };
    TunWriter w(d.writev(), true);
    auto packets = batch();
    const auto out = w.write(packets);
    EXPECT_FALSE(out.failed);
    if (c.falls_back) {
      EXPECT_EQ(out.dropped, 0u);
      EXPECT_FALSE(w.coalescing());
      // Each flow in its order, the datagram after the first flow.
      ASSERT_EQ(d.writes.size(), packets.size());
      for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(d.writes[i], behind_plain_header(packets[i])) << i;
      // Later batches are not tried merged again.
      std::size_t calls = 0;
      // Counts attempts, refused ones included: a merged try followed by single resends would push
      // the count above the six packets.
      d.answer = [&](const Bytes& w) { return ++calls, merged(w) ? c.err : 0; };
      auto again = batch();
      w.write(again);
      EXPECT_EQ(calls, again.size());
    } else {
      // Both runs are lost, 3 + 2 packets, while the datagram between them still gets through.
      EXPECT_EQ(out.dropped, 5u);
      EXPECT_TRUE(w.coalescing());
      ASSERT_EQ(d.writes.size(), 1u);
      EXPECT_EQ(d.writes[0], behind_plain_header(packets[3]));
    }
  }
}

TEST(TunWriter, AFailedSingleWriteIsReported) {
  Device d;
  d.answer = [](const Bytes& w) { return merged(w) ? 0 : EIO; };
  TunWriter w(d.writev(), true);
  auto packets = batch();
  const auto out = w.write(packets);
  EXPECT_TRUE(out.failed);
  // The run behind the failed datagram is still written, so one error doesn't end the batch.
  EXPECT_EQ(d.writes.size(), 2u);  // both runs
}

TEST(VnetHeader, WhatAReadCarries) {
  TcpSegment seg;
  seg.payload = numbered(33);
  const Bytes good = seg.build();
  // Puts the header in front of the packet as a device read would, then copies out the offset and
  // length that read_packet reports.
  auto read = [](VnetHeader h, Bytes packet) -> std::optional<Bytes> {
    Bytes buf(kVnetHeaderSize);
    std::memcpy(buf.data(), &h, kVnetHeaderSize);
    buf.insert(buf.end(), packet.begin(), packet.end());
    auto at = read_packet(buf.data(), buf.size());
    if (!at) return std::nullopt;
    return Bytes(buf.begin() + static_cast<std::ptrdiff_t>(at->first),
                 buf.begin() + static_cast<std::ptrdiff_t>(at->first + at->second));
  };
  // The checksum field holding only the pseudo-header sum, as a sender with
  // checksum offload leaves it.
  Bytes partial = good;
  // Offset 12 is where the IPv4 addresses start, 6 is TCP, and the length leaves out the 20-byte
  // IP header.
  const std::uint16_t pseudo = pseudo_header_sum(&good[12], 6, static_cast<std::uint16_t>(good.size() - 20));
  // The TCP checksum sits 16 bytes into the TCP header, so at 20 + 16 = 36, high byte first.
  partial[36] = static_cast<std::uint8_t>(pseudo >> 8);
  partial[37] = static_cast<std::uint8_t>(pseudo);

  EXPECT_EQ(read({}, good), good);
  EXPECT_EQ(read({2, 0, 0, 0, 0, 0}, good), good) << "VIRTIO_NET_HDR_F_DATA_VALID asks for nothing";
  EXPECT_EQ(read({kVnetNeedsChecksum, 0, 0, 0, 20, 16}, partial), good) << "completed as the kernel would";
  EXPECT_EQ(read({0, kVnetGsoTcp4, 40, 1000, 0, 0}, good), std::nullopt) << "not ours to segment";
  EXPECT_EQ(read({0, 0x80, 0, 0, 0, 0}, good), std::nullopt) << "VIRTIO_NET_HDR_GSO_ECN";
  // 20 + (size - 21) is the last byte, so the two-byte field would run one byte over.
  EXPECT_EQ(read({kVnetNeedsChecksum, 0, 0, 0, 20, static_cast<std::uint16_t>(good.size() - 21)}, good),
            std::nullopt)
      << "checksum field past the end";
  EXPECT_EQ(read({kVnetNeedsChecksum, 0, 0, 0, static_cast<std::uint16_t>(good.size()), 0}, good), std::nullopt);
  EXPECT_EQ(read({}, {}), std::nullopt);
  std::uint8_t short_read[4] = {};
  EXPECT_EQ(read_packet(short_read, sizeof short_read), std::nullopt);
}

}  // namespace
}  // namespace tvx::platform::net
