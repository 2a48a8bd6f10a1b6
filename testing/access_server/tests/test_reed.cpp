// The stand-in's Reed-Solomon coder.
#include <gtest/gtest.h>

#include "reed.h"

namespace tvx::access {
namespace {

// The bytes come from a linear congruential step on seed that wraps modulo 2^32, keeping the top
// eight bits of each state, so one seed gives the same shards on every run.
std::vector<Bytes> sample_data(size_t k, size_t width, uint32_t seed) {
  std::vector<Bytes> data(k, Bytes(width));
  for (auto& s : data)
    for (auto& b : s) b = static_cast<uint8_t>((seed = seed * 1664525 + 1013904223) >> 24);
  return data;
}

TEST(Reed, FieldInverses) {
  // Zero is left out because it has no inverse. The counter is an int because a uint8_t would wrap
  // from 255 to 0 and never end the loop.
  for (int a = 1; a < 256; ++a) EXPECT_EQ(gf_mul(static_cast<uint8_t>(a), gf_inv(static_cast<uint8_t>(a))), 1) << a;
  EXPECT_EQ(gf_mul(2, 0x80), 0x1D);  // x * x^7 reduced by 0x11D
}

TEST(Reed, ShardCounts) {
  EXPECT_TRUE(ReedSolomon::make(1, 1));
  // The limit is on the sum: 200 + 55 = 255 shards are accepted, 200 + 56 = 256 are refused.
  EXPECT_TRUE(ReedSolomon::make(200, 55));
  EXPECT_FALSE(ReedSolomon::make(0, 3));
  EXPECT_FALSE(ReedSolomon::make(3, 0));
  EXPECT_FALSE(ReedSolomon::make(200, 56));
}

TEST(Reed, TopRowsAreIdentity) {
  auto rs = ReedSolomon::make(7, 3).value();
  for (size_t r = 0; r < 7; ++r)
    for (size_t c = 0; c < 7; ++c) EXPECT_EQ(rs.coef(r, c), r == c ? 1 : 0);
}

TEST(Reed, SingleDataShardIsRepeated) {
  auto rs = ReedSolomon::make(1, 3).value();
  auto data = sample_data(1, 33, 5);
  std::vector<Bytes> parity;
  ASSERT_EQ(rs.encode(data, parity), "");
  for (const auto& p : parity) EXPECT_EQ(p, data[0]);
}

// Parity as the code defines it, one byte at a time with the field's own
// multiply: the vector encoder must give the same bytes at every width,
// including widths that end inside a vector and a lone byte.
TEST(Reed, ParityEqualsTheMatrixProductByteByByte) {
  struct Shape {
    size_t k, m, width;
  };
  // 1473 = 46 * 32 + 1 and 1025 = 32 * 32 + 1 leave one byte over after whole 32-byte blocks, and
  // 200 + 55 fills the largest accepted total.
  for (const Shape sh : {Shape{1, 1, 1}, Shape{2, 1, 15}, Shape{7, 3, 100}, Shape{10, 4, 1473}, Shape{3, 2, 31},
                         Shape{5, 5, 64}, Shape{20, 6, 1025}, Shape{200, 55, 33}}) {
    auto rs = ReedSolomon::make(sh.k, sh.m).value();
    auto data = sample_data(sh.k, sh.width, static_cast<uint32_t>(sh.k * 977 + sh.width));
    std::vector<Bytes> parity;
    ASSERT_EQ(rs.encode(data, parity), "");
    ASSERT_EQ(parity.size(), sh.m);
    for (size_t r = 0; r < sh.m; ++r) {
      // Addition in this field is XOR, so each row's sum starts from zeros. Parity row r is matrix
      // row k + r, below the identity rows.
      Bytes want(sh.width, 0);
      for (size_t c = 0; c < sh.k; ++c)
        for (size_t i = 0; i < sh.width; ++i) want[i] ^= gf_mul(rs.coef(sh.k + r, c), data[c][i]);
      EXPECT_EQ(parity[r], want) << sh.k << "+" << sh.m << " width " << sh.width << " row " << r;
    }
  }
}

TEST(Reed, EveryThreeErasurePatternOfSevenPlusThree) {
  auto rs = ReedSolomon::make(7, 3).value();
  auto data = sample_data(7, 100, 42);
  std::vector<Bytes> parity;
  ASSERT_EQ(rs.encode(data, parity), "");
  ASSERT_EQ(parity.size(), 3u);
  int patterns = 0;
  for (int a = 0; a < 10; ++a)
    for (int b = a + 1; b < 10; ++b)
      for (int c = b + 1; c < 10; ++c) {
        // Reconstruction works in place, so each pattern starts from a new copy of the intact
        // shards.
        std::vector<Bytes> shards = data;
        shards.insert(shards.end(), parity.begin(), parity.end());
        std::vector<bool> erased(10, false);
        for (int e : {a, b, c}) {
          erased[e] = true;
          // Zeroing wipes the old content but keeps the width at 100, so a shard can match again
          // only if it was really rebuilt.
          shards[e].assign(100, 0);
        }
        ASSERT_EQ(rs.reconstruct(shards, erased), "") << a << b << c;
        for (int i = 0; i < 7; ++i) ASSERT_EQ(shards[i], data[i]) << a << b << c << " shard " << i;
        ++patterns;
      }
  // Ten shards taken three at a time give 10 * 9 * 8 / 6 = 120 patterns.
  EXPECT_EQ(patterns, 120);
}

TEST(Reed, Errors) {
  auto rs = ReedSolomon::make(7, 3).value();
  std::vector<Bytes> parity;
  EXPECT_EQ(rs.encode(sample_data(6, 100, 1), parity), "data shards");
  auto uneven = sample_data(7, 100, 1);
  uneven[3].push_back(0);
  EXPECT_EQ(rs.encode(uneven, parity), "width");

  auto data = sample_data(7, 10, 3);
  ASSERT_EQ(rs.encode(data, parity), "");
  std::vector<Bytes> shards = data;
  shards.insert(shards.end(), parity.begin(), parity.end());
  std::vector<bool> erased(10, false);
  // Data shards 0 and 1 are lost and only parity shard 7 is left, one equation for two unknowns.
  erased[0] = erased[1] = erased[8] = erased[9] = true;
  EXPECT_EQ(rs.reconstruct(shards, erased), "not enough parity");
  std::vector<Bytes> nine(shards.begin(), shards.begin() + 9);
  EXPECT_EQ(rs.reconstruct(nine, std::vector<bool>(9, false)), "layout");
}

}  // namespace
}  // namespace tvx::access
