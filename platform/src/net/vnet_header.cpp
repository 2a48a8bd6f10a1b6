/*
 * Builds and reads the header ahead of packets on a TUN descriptor, and cuts merged TCP/IPv4
 * packets into ordinary segments. Plain packets go through read_packet. For merged ones split_tcp4
 * has merged_tcp4 check the lengths once, then calls tcp4_segment per slice, which relies on them
 * without checking again.
 */
#include "net/vnet_header.h"

#include <cstring>

#include "net/inet_checksum.h"

namespace tvx::platform::net {

void tcp4_gso_header(std::uint8_t out[kVnetHeaderSize], std::uint16_t ip_header_length,
                     std::uint16_t headers_length, std::uint16_t segment_size) {
  VnetHeader h{};
  h.flags = kVnetNeedsChecksum;
  h.gso_type = kVnetGsoTcp4;
  h.hdr_len = headers_length;
  h.gso_size = segment_size;
  h.csum_start = ip_header_length;
  h.csum_offset = 16;  // the TCP checksum field
  std::memcpy(out, &h, kVnetHeaderSize);
}

std::optional<std::pair<std::size_t, std::size_t>> read_packet(std::uint8_t* buf, std::size_t n) {
  if (n <= kVnetHeaderSize) return std::nullopt;
  VnetHeader h;
  std::memcpy(&h, buf, kVnetHeaderSize);
  std::uint8_t* packet = buf + kVnetHeaderSize;
  const std::size_t length = n - kVnetHeaderSize;
  if (h.gso_type != kVnetGsoNone) return std::nullopt;
  if (h.flags & kVnetNeedsChecksum) {
    const std::size_t start = h.csum_start;
    const std::size_t field = start + h.csum_offset;
    // Both checksum bytes must lie inside the packet: start 20 and offset 16 put them at 36 and
    // 37, so length must be at least 38.
    if (start >= length || field + 2 > length) return std::nullopt;
    // The field is not zeroed first: it holds the pseudo-header sum, which has to be part of the
    // total.
    const std::uint16_t sum = static_cast<std::uint16_t>(~ones_sum(packet + start, length - start));
    packet[field] = static_cast<std::uint8_t>(sum >> 8);
    packet[field + 1] = static_cast<std::uint8_t>(sum);
  }
  return std::pair{kVnetHeaderSize, length};
}

namespace detail {

std::optional<std::pair<std::size_t, std::size_t>> merged_tcp4(const std::uint8_t* buf, std::size_t n) {
  if (n <= kVnetHeaderSize + 40) return std::nullopt;
  VnetHeader h;
  std::memcpy(&h, buf, kVnetHeaderSize);
  // The mask drops the ECN flag that may accompany the type. A zero segment size is refused
  // because the loop in split_tcp4 would never advance.
  if ((h.gso_type & 0x7f) != kVnetGsoTcp4 || h.gso_size == 0) return std::nullopt;
  const std::uint8_t* ip = buf + kVnetHeaderSize;
  const std::size_t length = n - kVnetHeaderSize;
  if ((ip[0] >> 4) != 4 || ip[9] != 6) return std::nullopt;
  const std::size_t ip_len = std::size_t{ip[0] & 15u} * 4;
  // The fixed 20 bytes of the TCP header must fit before its length nibble is read at ip_len + 12.
  if (ip_len < 20 || ip_len + 20 > length) return std::nullopt;
  const std::size_t tcp_len = static_cast<std::size_t>(ip[ip_len + 12] >> 4) * 4;
  if (tcp_len < 20 || ip_len + tcp_len >= length) return std::nullopt;
  return std::pair{ip_len + tcp_len, std::size_t{h.gso_size}};
}

// Patches only the copy in out, so packet stays whole for the next index. With 3000 payload bytes
// and a segment size of 1400, at runs 0, 1400, 2800 and the last len is 200.
std::size_t tcp4_segment(const std::uint8_t* packet, std::size_t headers, std::size_t at, std::size_t len,
                         std::size_t index, bool last, std::uint8_t* out) {
  std::memcpy(out, packet, headers);
  std::memcpy(out + headers, packet + headers + at, len);
  const std::size_t ip_len = std::size_t{out[0] & 15u} * 4;
  const std::size_t total = headers + len;
  out[2] = static_cast<std::uint8_t>(total >> 8);
  out[3] = static_cast<std::uint8_t>(total);
  // Wraps at 16 bits: id 65535 with index 1 gives 0.
  const auto id = static_cast<std::uint16_t>(((packet[4] << 8) | packet[5]) + index);
  out[4] = static_cast<std::uint8_t>(id >> 8);
  out[5] = static_cast<std::uint8_t>(id);
  out[10] = out[11] = 0;
  const auto ip_sum = static_cast<std::uint16_t>(~ones_sum(out, ip_len));
  out[10] = static_cast<std::uint8_t>(ip_sum >> 8);
  out[11] = static_cast<std::uint8_t>(ip_sum);
  std::uint8_t* tcp = out + ip_len;
  std::uint32_t seq = (std::uint32_t{tcp[4]} << 24) | (std::uint32_t{tcp[5]} << 16) | (std::uint32_t{tcp[6]} << 8) | tcp[7];
  seq += static_cast<std::uint32_t>(at);
  tcp[4] = static_cast<std::uint8_t>(seq >> 24);
  tcp[5] = static_cast<std::uint8_t>(seq >> 16);
  tcp[6] = static_cast<std::uint8_t>(seq >> 8);
  tcp[7] = static_cast<std::uint8_t>(seq);
  constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;
  if (!last) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~(kFin | kPsh));
  if (index != 0) tcp[13] = static_cast<std::uint8_t>(tcp[13] & ~kCwr);
  // Unlike in read_packet, the partial sum is thrown away: it covers the merged length, so the
  // pseudo-header is summed afresh with this segment's.
  tcp[16] = tcp[17] = 0;
  const std::size_t tcp_total = total - ip_len;
  const std::uint16_t sum = ones_add(pseudo_header_sum(out + 12, 6, static_cast<std::uint16_t>(tcp_total)),
                                     ones_sum(tcp, tcp_total));
  const auto check = static_cast<std::uint16_t>(~sum);
  tcp[16] = static_cast<std::uint8_t>(check >> 8);
  tcp[17] = static_cast<std::uint8_t>(check);
  return total;
}

}  // namespace detail

bool is_merged_tcp4(const std::uint8_t* buf, std::size_t n) { return detail::merged_tcp4(buf, n).has_value(); }

}  // namespace tvx::platform::net
