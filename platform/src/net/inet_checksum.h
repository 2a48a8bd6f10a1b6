// The Internet checksum (RFC 1071): one's complement sums of big-endian
// 16-bit words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tvx::platform::net {

// The sum of `n` bytes (an odd last byte padded with zero), folded to 16
// bits, not inverted.
std::uint16_t ones_sum(const std::uint8_t* p, std::size_t n);

inline std::uint16_t ones_add(std::uint16_t a, std::uint16_t b) {
  const std::uint32_t s = std::uint32_t{a} + b;
  return static_cast<std::uint16_t>((s & 0xffff) + (s >> 16));
}

// The sum of the IPv4 pseudo-header of a TCP or UDP segment: addresses
// (8 bytes from `addresses`, source then destination), protocol, length.
inline std::uint16_t pseudo_header_sum(const std::uint8_t* addresses, std::uint8_t protocol, std::uint16_t length) {
  return ones_add(ones_add(ones_sum(addresses, 8), protocol), length);
}

}  // namespace tvx::platform::net
