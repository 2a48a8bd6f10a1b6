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
// fit, is nullopt (dropped). Without offloads the kernel sends neither.
std::optional<std::pair<std::size_t, std::size_t>> read_packet(std::uint8_t* buf, std::size_t n);

}  // namespace tvx::platform::net
