#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "net/inet_checksum.h"

namespace tvx::platform {
namespace {

// RFC 1071 as written: big-endian 16-bit words, an odd last byte padded with
// zero, carries folded back in.
std::uint16_t plain_sum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; i += 2) {
    const std::uint32_t word = (std::uint32_t{p[i]} << 8) | (i + 1 < n ? p[i + 1] : 0u);
    sum += word;
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(sum);
}

// Every length up to a few blocks, odd ones included, the sizes packets have,
// at every alignment, on bytes that carry often (all ones, near all ones),
// none (zeros) and at random.
TEST(InetChecksum, OnesSumEqualsThePlainSumAtEveryLengthAndAlignment) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 130; ++n) lengths.push_back(n);
  for (std::size_t n : {255u, 256u, 257u, 1279u, 1280u, 1350u, 1423u, 1424u, 1500u, 9001u, 65535u}) lengths.push_back(n);
  std::mt19937 rng(25);
  struct Fill {
    const char* name;
    std::uint8_t (*byte)(std::mt19937&, std::size_t);
  };
  const Fill fills[] = {
      {"zeros", [](std::mt19937&, std::size_t) -> std::uint8_t { return 0; }},
      {"ones", [](std::mt19937&, std::size_t) -> std::uint8_t { return 0xff; }},
      {"ones but one", [](std::mt19937&, std::size_t i) -> std::uint8_t { return i == 3 ? 0xfe : 0xff; }},
      {"random", [](std::mt19937& r, std::size_t) -> std::uint8_t { return static_cast<std::uint8_t>(r()); }},
  };
  std::vector<std::uint8_t> buf(65535 + 16);
  for (const Fill& fill : fills) {
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = fill.byte(rng, i);
    for (std::size_t n : lengths) {
      for (std::size_t align = 0; align < 8; ++align) {
        const std::uint8_t* p = buf.data() + align;
        ASSERT_EQ(net::ones_sum(p, n), plain_sum(p, n)) << fill.name << " length " << n << " at offset " << align;
      }
    }
  }
}

// A sum that comes to a multiple of 0xffff is 0xffff unless every word is
// zero: the two zeros of one's complement stay apart.
TEST(InetChecksum, OnesSumKeepsZeroApartFromAllOnes) {
  const std::uint8_t zeros[6] = {};
  const std::uint8_t cancel[4] = {0x12, 0x34, 0xed, 0xcb};  // 0x1234 + 0xedcb = 0xffff
  const std::uint8_t one_ff[2] = {0xff, 0xff};
  EXPECT_EQ(net::ones_sum(zeros, sizeof zeros), 0);
  EXPECT_EQ(net::ones_sum(zeros, 0), 0);
  EXPECT_EQ(net::ones_sum(cancel, sizeof cancel), 0xffff);
  EXPECT_EQ(net::ones_sum(one_ff, sizeof one_ff), 0xffff);
}

}  // namespace
}  // namespace tvx::platform
