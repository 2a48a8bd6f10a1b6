#include "net/inet_checksum.h"

#include <bit>
#include <cstring>

namespace tvx::platform::net {

std::uint16_t ones_sum(const std::uint8_t* p, std::size_t n) {
  // Summed as native 16-bit words; the folded sum of the swapped words is the
  // swapped sum, so one swap at the end gives the big-endian one.
  std::uint64_t sum = 0;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    sum += (v & 0xffffffff) + (v >> 32);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    sum += v;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    sum += v;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const std::uint8_t pad[2] = {p[0], 0};
    std::uint16_t v;
    std::memcpy(&v, pad, 2);
    sum += v;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto folded = static_cast<std::uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint16_t>((folded << 8) | (folded >> 8));
  } else {
    return folded;
  }
}

}  // namespace tvx::platform::net
