/*
 * Builds raw IPv4 packets from field values. Lengths are settled first, then the headers are
 * filled in, and each checksum is computed while its own field is still zero. The addresses must
 * be written before the TCP checksum, which copies them from the IP header.
 */
#include "support/tcp_segment.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tvx::platform::testing {
namespace {

// RFC 1071, word by word: on purpose not the code under test.
std::uint16_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  // Words are big-endian and an odd last byte is padded with zero: 01 02 03 gives 0x0102 + 0x0300
  // = 0x0402. A sum passed in is continued, which is right only if the earlier part had an even
  // length.
  for (std::size_t i = 0; i < n; i += 2) sum += (p[i] << 8) | (i + 1 < n ? p[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

}  // namespace

Bytes TcpSegment::build() const {
  const std::size_t ihl = 20 + ip_options.size();
  const std::size_t doff = 20 + options.size();
  const std::size_t total = ihl + doff + payload.size();
  Bytes p(total + trailing);
  std::uint8_t* ip = p.data();
  // Version 4 above the header length in 4-byte words: 20 bytes give 0x45, 24 give 0x46. The
  // length fits its four bits with at most 40 bytes of options.
  ip[0] = static_cast<std::uint8_t>(0x40 | ihl / 4);
  ip[1] = tos;
  put16(ip + 2, static_cast<std::uint16_t>(total));
  put16(ip + 4, id);
  // The flags share the word with the offset: more_fragments without df at offset 185 gives
  // 0x20b9.
  put16(ip + 6, static_cast<std::uint16_t>((df ? 0x4000 : 0) | (more_fragments ? 0x2000 : 0) | fragment_offset));
  ip[8] = ttl;
  ip[9] = IPPROTO_TCP;
  ::inet_pton(AF_INET, src.c_str(), ip + 12);
  ::inet_pton(AF_INET, dst.c_str(), ip + 16);
  std::copy(ip_options.begin(), ip_options.end(), ip + 20);
  // Flipping the lowest bit of the finished value makes the checksum wrong whatever the header
  // holds.
  put16(ip + 10, static_cast<std::uint16_t>(~sum16(ip, ihl) ^ (bad_ip_checksum ? 1 : 0)));
  std::uint8_t* t = ip + ihl;
  put16(t, sport);
  put16(t + 2, dport);
  put32(t + 4, seq);
  put32(t + 8, ack);
  // The header length in words goes in the upper four bits: 20 bytes give 0x50.
  t[12] = static_cast<std::uint8_t>(doff / 4 << 4);
  t[13] = flags;
  put16(t + 14, window);
  std::copy(options.begin(), options.end(), t + 20);
  std::copy(payload.begin(), payload.end(), t + doff);
  const std::size_t tcp_length = doff + payload.size();
  std::uint8_t pseudo[12] = {};
  // Source and destination lie side by side, so one copy of eight bytes takes both.
  std::copy(ip + 12, ip + 20, pseudo);
  pseudo[9] = IPPROTO_TCP;
  put16(pseudo + 10, static_cast<std::uint16_t>(tcp_length));
  const std::uint16_t c = sum16(t, tcp_length, sum16(pseudo, 12));
  put16(t + 16, static_cast<std::uint16_t>(~c ^ (bad_tcp_checksum ? 1 : 0)));
  return p;
}

Bytes numbered(std::size_t n, std::size_t from) {
  Bytes b(n);
  // The count wraps after 250, so from 250 three bytes are 250, 0, 1. As 251 is no power of two,
  // data shifted by 256 bytes does not match either.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((from + i) % 251);
  return b;
}

Bytes ipv4_udp(const std::string& src, const std::string& dst, std::uint16_t sport, std::uint16_t dport,
               const std::string& payload) {
  // 20 bytes of IP header without options and 8 of UDP header.
  Bytes p(28 + payload.size());
  p[0] = 0x45;
  put16(&p[2], static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  ::inet_pton(AF_INET, src.c_str(), &p[12]);
  ::inet_pton(AF_INET, dst.c_str(), &p[16]);
  put16(&p[10], static_cast<std::uint16_t>(~sum16(p.data(), 20)));
  put16(&p[20], sport);
  put16(&p[22], dport);
  // Counts the UDP header too: a 5-byte payload gives 13 here and 33 as the IP total length.
  put16(&p[24], static_cast<std::uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

}  // namespace tvx::platform::testing
