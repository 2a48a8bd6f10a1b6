/*
 * Fills in the header for a merged TCP packet going out, and on the way in strips it from a read,
 * finishing the checksum it leaves open inside the caller's buffer.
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
  // A read holding just the header, or less, carries no packet.
  if (n <= kVnetHeaderSize) return std::nullopt;
  VnetHeader h;
  std::memcpy(&h, buf, kVnetHeaderSize);
  std::uint8_t* packet = buf + kVnetHeaderSize;
  const std::size_t length = n - kVnetHeaderSize;
  if (h.gso_type != kVnetGsoNone) return std::nullopt;
  if (h.flags & kVnetNeedsChecksum) {
    const std::size_t start = h.csum_start;
    const std::size_t field = start + h.csum_offset;
    // The checksum field takes two bytes, hence `+ 2`: with start 20, offset 16 and length 37 it
    // would end at 38, so the packet is dropped before anything is written.
    if (start >= length || field + 2 > length) return std::nullopt;
    const std::uint16_t sum = static_cast<std::uint16_t>(~ones_sum(packet + start, length - start));
    packet[field] = static_cast<std::uint8_t>(sum >> 8);
    packet[field + 1] = static_cast<std::uint8_t>(sum);
  }
  return std::pair{kVnetHeaderSize, length};
}

}  // namespace tvx::platform::net
