#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/vnet_header.h"
#include "support/tcp_segment.h"

namespace tvx::platform {
namespace {

using namespace testing;

// A merged TCP/IPv4 packet as the kernel hands it to a device with TSO: the
// virtio header asking for segments of `mss` bytes, then the packet.
Bytes merged(const TcpSegment& whole, std::uint16_t mss) {
  const Bytes packet = whole.build();
  const std::size_t ip_len = 20 + whole.ip_options.size();
  std::uint8_t header[net::kVnetHeaderSize];
  net::tcp4_gso_header(header, static_cast<std::uint16_t>(ip_len),
                       static_cast<std::uint16_t>(ip_len + 20 + whole.options.size()), mss);
  Bytes out(header, header + net::kVnetHeaderSize);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// Each segment equals the one built field by field with its own checksums:
// the payload's part, the ids counting up, the sequence advancing, FIN and
// PSH on the last only, CWR on the first only.
TEST(VnetHeader, MergedTcpSplitsIntoTheSegmentsItStandsFor) {
  struct Case {
    const char* what;
    std::size_t payload;
    std::uint16_t mss;
    std::uint8_t flags;
    Bytes options;
    Bytes ip_options;
  };
  const Bytes timestamps = {1, 1, 8, 10, 0, 0, 0, 7, 0, 0, 0, 9};
  const Case cases[] = {
      {"even split", 4 * 1448, 1448, kAck, timestamps, {}},
      {"shorter last", 5000, 1448, kAck | kPsh | kFin | kCwr, timestamps, {}},
      {"one byte past", 1449, 1448, kAck | kPsh, {}, {}},
      {"ip options", 3000, 1000, kAck | kEce, {}, {1, 1, 1, 0}},
      {"a full 64 KiB", 65535 - 52, 1298, kAck | kPsh, timestamps, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TcpSegment whole;
    whole.seq = 0xFFFFF000u;  // wraps on the way
    whole.flags = c.flags;
    whole.options = c.options;
    whole.ip_options = c.ip_options;
    whole.payload = numbered(c.payload);
    whole.id = 0xFFFE;
    const Bytes in = merged(whole, c.mss);
    ASSERT_TRUE(net::is_merged_tcp4(in.data(), in.size()));
    std::vector<Bytes> got;
    ASSERT_TRUE(net::split_tcp4(in.data(), in.size(), [&](std::size_t n) { return got.emplace_back(n, 0xEE).data(); }));
    const std::size_t count = (c.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(got.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      TcpSegment want = whole;
      const std::size_t at = i * c.mss;
      want.payload = numbered(std::min<std::size_t>(c.mss, c.payload - at), at);
      want.seq = static_cast<std::uint32_t>(whole.seq + at);
      want.id = static_cast<std::uint16_t>(whole.id + i);
      if (i + 1 < count) want.flags = static_cast<std::uint8_t>(want.flags & ~(kFin | kPsh));
      if (i != 0) want.flags = static_cast<std::uint8_t>(want.flags & ~kCwr);
      EXPECT_EQ(got[i], want.build()) << "segment " << i;
    }
  }
}

TEST(VnetHeader, OnlyMergedTcpOverIpv4IsSplit) {
  TcpSegment whole;
  whole.payload = numbered(3000);
  Bytes plain(net::kPlainVnetHeader, net::kPlainVnetHeader + net::kVnetHeaderSize);
  const Bytes packet = whole.build();
  plain.insert(plain.end(), packet.begin(), packet.end());
  Bytes udp = merged(whole, 1000);
  const Bytes datagram = ipv4_udp("10.7.0.9", "10.7.0.2", 1, 2, std::string(3000, 'x'));
  udp.resize(net::kVnetHeaderSize);
  udp.insert(udp.end(), datagram.begin(), datagram.end());
  Bytes zero_mss = merged(whole, 0);
  for (const Bytes* b : {&plain, &udp, &zero_mss}) {
    EXPECT_FALSE(net::is_merged_tcp4(b->data(), b->size()));
    EXPECT_FALSE(net::split_tcp4(b->data(), b->size(), [](std::size_t) -> std::uint8_t* { return nullptr; }));
  }
}

}  // namespace
}  // namespace tvx::platform
