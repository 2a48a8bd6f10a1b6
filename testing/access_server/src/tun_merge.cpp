#include "tun_merge.h"

#include <cstring>

namespace tvx::access {
namespace {

constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxLength = 65535;
constexpr uint8_t kAck = 0x10, kPsh = 0x08;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint32_t add(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint32_t pseudo(const uint8_t* ip, size_t tcp_length) { return add(ip + 12, 8) + 6 + static_cast<uint32_t>(tcp_length); }

// A TCP/IPv4 packet with whole checksums and a payload: the length of its
// headers, else 0.
size_t segment_headers(const Packet& p) {
  if (p.size() < 40 || p[0] != 0x45 || p[9] != 6 || get16(&p[2]) != p.size()) return 0;
  if ((get16(&p[6]) & 0x3fff) != 0) return 0;  // a fragment
  const size_t tcp_header = size_t(p[32] >> 4) * 4;
  if (tcp_header < 20 || 20 + tcp_header >= p.size()) return 0;
  if (fold(add(p.data(), 20)) != 0xffff) return 0;
  if (fold(add(p.data() + 20, p.size() - 20, pseudo(p.data(), p.size() - 20))) != 0xffff) return 0;
  return 20 + tcp_header;
}

}  // namespace

const uint8_t kPlainVnetHeader[kVnetHeader] = {};

size_t tcp_run(const std::vector<Packet>& packets, size_t at) {
  const Packet& first = packets[at];
  const size_t headers = segment_headers(first);
  if (headers == 0 || first[33] != kAck) return 1;
  const size_t mss = first.size() - headers;
  size_t count = 1, length = first.size();
  uint32_t next_seq = get32(&first[24]) + static_cast<uint32_t>(mss);
  while (at + count < packets.size() && count < kMaxSegments) {
    const Packet& p = packets[at + count];
    if (p.size() < headers || segment_headers(p) != headers) break;
    const size_t payload = p.size() - headers;
    if (payload > mss || length + payload > kMaxLength || get32(&p[24]) != next_seq) break;
    // The same TOS, DF, TTL, protocol, addresses; ports, ack, header length,
    // window, urgent pointer and options.
    if (p[1] != first[1] || p[6] != first[6] || p[8] != first[8] || std::memcmp(&p[12], &first[12], 8) != 0) break;
    if (std::memcmp(&p[20], &first[20], 4) != 0 || std::memcmp(&p[28], &first[28], 5) != 0) break;
    if (std::memcmp(&p[34], &first[34], 2) != 0 || std::memcmp(&p[38], &first[38], headers - 38) != 0) break;
    const uint8_t flags = p[33];
    if (flags != kAck && flags != (kAck | kPsh)) break;
    ++count;
    length += payload;
    next_seq += static_cast<uint32_t>(payload);
    // PSH or a shorter segment ends the run.
    if (flags != kAck || payload < mss) break;
  }
  return count;
}

size_t merged_head(const std::vector<Packet>& packets, size_t at, size_t count, uint8_t out[kMaxMergedHead]) {
  const Packet& first = packets[at];
  const size_t headers = 20 + size_t(first[32] >> 4) * 4;
  size_t length = headers;
  for (size_t i = 0; i < count; ++i) length += packets[at + i].size() - headers;
  // flags NEEDS_CSUM, gso TCPV4, hdr_len, gso_size, csum_start, csum_offset
  std::memset(out, 0, kVnetHeader);
  out[0] = 1;
  out[1] = 1;
  const uint16_t fields[4] = {static_cast<uint16_t>(headers), static_cast<uint16_t>(first.size() - headers), 20, 16};
  std::memcpy(out + 2, fields, sizeof fields);  // the header is in host order
  uint8_t* ip = out + kVnetHeader;
  std::memcpy(ip, first.data(), headers);
  put16(ip + 2, static_cast<uint16_t>(length));
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<uint16_t>(~fold(add(ip, 20))));
  ip[20 + 13] = packets[at + count - 1][33];
  put16(ip + 20 + 16, fold(pseudo(ip, length - 20)));
  return kVnetHeader + headers;
}

}  // namespace tvx::access
