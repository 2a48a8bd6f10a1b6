// IPv4 TCP segments and UDP datagrams built field by field, with valid checksums unless told
// otherwise, for the tests of what goes to a TUN device.
#pragma once

#include <cstdint>
#include <string>

#include "platform/bytes.h"

namespace tvx::platform::testing {

inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                              kEce = 0x40, kCwr = 0x80;

struct TcpSegment {
  std::string src = "10.7.0.9";
  std::string dst = "10.7.0.2";
  std::uint16_t sport = 40000;
  std::uint16_t dport = 7000;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 5000;
  std::uint8_t flags = kAck;
  std::uint16_t window = 8000;
  Bytes options;          // a multiple of 4 bytes
  Bytes payload;
  std::uint16_t id = 100;
  std::uint8_t tos = 0;
  std::uint8_t ttl = 64;
  bool df = true;
  bool more_fragments = false;
  std::uint16_t fragment_offset = 0;  // in 8-byte units
  Bytes ip_options;                   // a multiple of 4 bytes
  std::size_t trailing = 0;           // zero bytes past the IP total length
  bool bad_ip_checksum = false;
  bool bad_tcp_checksum = false;

  Bytes build() const;
};

// `n` payload bytes numbered from `from` (mod 251), so any misplaced byte shows.
Bytes numbered(std::size_t n, std::size_t from = 0);

// An IPv4 UDP datagram (UDP checksum 0: none, allowed over IPv4).
Bytes ipv4_udp(const std::string& src, const std::string& dst, std::uint16_t sport, std::uint16_t dport,
               const std::string& payload);

}  // namespace tvx::platform::testing
