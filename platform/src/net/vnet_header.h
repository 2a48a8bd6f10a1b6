// The virtio-net header ahead of every packet on a TUN descriptor opened with
// IFF_VNET_HDR (10 bytes, native byte order: the kernel's legacy layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace tvx::platform::net {

// struct virtio_net_hdr of <linux/virtio_net.h>, which C++ cannot include
// (a member there is named `class`).
struct VnetHeader {
  std::uint8_t flags;
  std::uint8_t gso_type;
  std::uint16_t hdr_len;
  std::uint16_t gso_size;
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
inline constexpr std::uint8_t kVnetNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr std::uint8_t kVnetGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE
inline constexpr std::uint8_t kVnetGsoTcp4 = 1;        // VIRTIO_NET_HDR_GSO_TCPV4

inline constexpr std::size_t kVnetHeaderSize = sizeof(VnetHeader);
static_assert(kVnetHeaderSize == 10);

// The header of a plain packet: no checksum asked for, no segmentation.
inline constexpr std::uint8_t kPlainVnetHeader[kVnetHeaderSize] = {};

// The header of a TCP/IPv4 packet the kernel takes as merged segments of
// `segment_size` payload bytes: its TCP checksum partial (the pseudo-header
// sum in place), to be completed from the TCP header on.
void tcp4_gso_header(std::uint8_t out[kVnetHeaderSize], std::uint16_t ip_header_length,
                     std::uint16_t headers_length, std::uint16_t segment_size);

// The packet in `n` bytes read from the descriptor: offset and length past
// the header. A partial checksum the header asks for is completed in place;
// a packet the kernel left for us to segment, or whose checksum bounds do not
// fit, is nullopt (dropped): split_tcp4 takes the TCP/IPv4 ones.
std::optional<std::pair<std::size_t, std::size_t>> read_packet(std::uint8_t* buf, std::size_t n);

// A TCP/IPv4 packet the kernel handed over merged (GSO TCPV4, `n` bytes with
// the header) cut into the segments it stands for, as the kernel's own
// segmentation cuts it: `gso_size` payload bytes each (the last may be
// shorter), IP ids counting up, sequence numbers advancing, FIN and PSH only
// on the last, CWR only on the first, every checksum whole. Each segment is
// written, in order, straight to where `room(length)` answers (room for
// `length` bytes): the caller's own packet buffers, with no copy between.
// False when it is no such packet.
template <class F>
bool split_tcp4(const std::uint8_t* buf, std::size_t n, F&& room);
bool is_merged_tcp4(const std::uint8_t* buf, std::size_t n);

namespace detail {
// Writes segment `index` (payload [at, at + len) of the merged packet) into
// `out`, which has room for the headers and `len` bytes; answers its length.
std::size_t tcp4_segment(const std::uint8_t* packet, std::size_t headers, std::size_t at, std::size_t len,
                         std::size_t index, bool last, std::uint8_t* out);
// The headers' length and the segment size of a merged TCP/IPv4 packet, or
// nullopt.
std::optional<std::pair<std::size_t, std::size_t>> merged_tcp4(const std::uint8_t* buf, std::size_t n);
}  // namespace detail

template <class F>
bool split_tcp4(const std::uint8_t* buf, std::size_t n, F&& room) {
  const auto shape = detail::merged_tcp4(buf, n);
  if (!shape) return false;
  const auto [headers, mss] = *shape;
  const std::uint8_t* packet = buf + kVnetHeaderSize;
  const std::size_t payload = n - kVnetHeaderSize - headers;
  std::size_t index = 0;
  for (std::size_t at = 0; at < payload; at += mss, ++index) {
    const std::size_t len = payload - at < mss ? payload - at : mss;
    detail::tcp4_segment(packet, headers, at, len, index, at + len >= payload, room(headers + len));
  }
  return true;
}

}  // namespace tvx::platform::net
