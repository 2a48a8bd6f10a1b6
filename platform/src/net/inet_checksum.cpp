#include "net/inet_checksum.h"

#include <bit>
#include <cstring>
#include <initializer_list>

namespace tvx::platform::net {
namespace {

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

std::uint16_t ones_sum(const std::uint8_t* p, std::size_t n) {
  // Summed as native 64-bit words with the carries counted apart: a carry out
  // of bit 63 is worth one in one's complement arithmetic, and 2^16 - 1
  // divides 2^64 - 1, so folding the total to 16 bits gives the sum of the
  // 16-bit words. Two chains keep the adds from waiting on each other. The
  // folded sum of the native words is the swapped sum, so one swap at the end
  // gives the big-endian one.
  std::uint64_t s0 = 0, s1 = 0, c0 = 0, c1 = 0;
  while (n >= 32) {
    const std::uint64_t a = load64(p), b = load64(p + 8), c = load64(p + 16), d = load64(p + 24);
    s0 += a;
    c0 += s0 < a;
    s1 += b;
    c1 += s1 < b;
    s0 += c;
    c0 += s0 < c;
    s1 += d;
    c1 += s1 < d;
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    const std::uint64_t a = load64(p);
    s0 += a;
    c0 += s0 < a;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // The rest padded with zeros: an odd last byte is the high byte of its
    // big-endian word.
    std::uint8_t tail[8] = {};
    std::memcpy(tail, p, n);
    const std::uint64_t a = load64(tail);
    s0 += a;
    c0 += s0 < a;
  }
  std::uint64_t sum = s0;
  for (const std::uint64_t v : {s1, c0, c1}) {
    sum += v;
    sum += sum < v;  // end-around carry
  }
  sum = (sum & 0xffffffff) + (sum >> 32);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const auto folded = static_cast<std::uint16_t>(sum);
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::uint16_t>((folded << 8) | (folded >> 8));
  } else {
    return folded;
  }
}

}  // namespace tvx::platform::net
