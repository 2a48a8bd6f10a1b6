/*
 * Checks GF(2^8) arithmetic and the Reed-Solomon erasure coder built on it, with ISA-L as the
 * independent reference. The checks build on each other: the tables are compared with ISA-L, the
 * SIMD kernels with the portable loop or the tables, and the encoding matrix and parity again with
 * ISA-L. Recovery is then tested by encoding data, dropping shards and comparing the rebuilt data
 * with the original. Random input comes from generators with fixed seeds, so a failure repeats on
 * the next run. Kernels that report themselves as unavailable are skipped.
 */
#include "reed.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

using tvx::reed::Kernel;
using tvx::reed::ReedSolomon;
using tvx::reed::Shard;

// The result depends only on the three arguments, because mt19937 yields the same sequence on
// every platform. Tests can therefore name their data by seed.
std::vector<Shard> random_shards(std::size_t count, std::size_t len, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Shard> out(count, Shard(len));
  for (auto& s : out) {
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

// Parity computed by ISA-L from our parity rows.
std::vector<Shard> isal_parity(const ReedSolomon& rs, const std::vector<Shard>& data) {
  const int k = static_cast<int>(rs.data_shards());
  const int m = static_cast<int>(rs.parity_shards());
  const int len = static_cast<int>(data[0].size());
  // ISA-L takes non-const pointers, so the parity rows are copied into a buffer of its own type.
  std::vector<unsigned char> rows(rs.parity_rows().begin(), rs.parity_rows().end());
  // ISA-L expands each coefficient into 32 bytes of lookup tables, so 7 + 3 needs 32 * 21 = 672
  // bytes.
  std::vector<unsigned char> gftbls(32 * static_cast<std::size_t>(k * m));
  ec_init_tables(k, m, rows.data(), gftbls.data());
  std::vector<Shard> parity(static_cast<std::size_t>(m), Shard(static_cast<std::size_t>(len)));
  std::vector<unsigned char*> in, out;
  // The cast only satisfies the C signature; encoding reads the sources and writes to the outputs
  // alone.
  for (const auto& s : data) in.push_back(const_cast<unsigned char*>(s.data()));
  for (auto& s : parity) out.push_back(s.data());
  ec_encode_data(len, k, m, gftbls.data(), in.data(), out.data());
  return parity;
}

TEST(Field, TablesAgreeWithIsal) {
  const auto& t = tvx::reed::tables();
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(t.mul[a][b], gf_mul(static_cast<unsigned char>(a), static_cast<unsigned char>(b)))
          << a << " x " << b;
    }
    // Zero has neither an inverse nor a logarithm, so it is left out here and its placeholder
    // entries are pinned below.
    if (a != 0) {
      EXPECT_EQ(t.inverse[a], gf_inv(static_cast<unsigned char>(a))) << a;
      EXPECT_EQ(t.exp[t.log[a]], a);
    }
  }
  EXPECT_EQ(t.log[0], 255);
  EXPECT_EQ(t.inverse[0], 0);
  EXPECT_EQ(t.exp[0], 1);
  EXPECT_EQ(t.exp[8], 0x1D);  // 2^8 reduced by the polynomial
  // The powers of 2 repeat after 255 steps. With the second copy in the table, a sum of two
  // logarithms, at most 254 + 254 = 508, can index it without a modulo.
  for (unsigned i = 0; i < 255; ++i) EXPECT_EQ(t.exp[i + 255], t.exp[i]);
}

TEST(Field, Powers) {
  struct Case {
    std::uint8_t x;
    unsigned j;
    std::uint8_t want;
  };
  // 0^0 must be 1, since the first column of the Vandermonde matrix relies on it, while higher
  // powers of 0 are 0. 3^2 is 5 and not 9 because addition is xor: (x + 1)^2 = x^2 + 1.
  const Case cases[] = {
      {0, 0, 1}, {0, 1, 0}, {0, 7, 0}, {1, 200, 1}, {2, 1, 2}, {2, 8, 0x1D}, {2, 255, 1}, {3, 2, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(tvx::reed::gf_pow(c.x, c.j), c.want) << int(c.x) << "^" << c.j;
}

// The SIMD kernels against the table loop, with tails of every awkward length
// and a canary behind every buffer.
TEST(Field, KernelsMatchPortableWithOddTails) {
  // The lengths sit at and around multiples of 16 and 64, so that both whole vector steps and
  // leftover bytes are run, including no bytes at all.
  const std::size_t lengths[] = {0, 1, 15, 16, 31, 63, 64, 65, 100, 127, 128, 191, 1402};
  const std::uint8_t coefs[] = {0, 1, 2, 0x8E, 0xFF};
  constexpr std::size_t kCanary = 32;
  constexpr std::uint8_t kCanaryByte = 0xA5;
  std::mt19937 rng(7);
  for (Kernel kernel : {Kernel::ssse3, Kernel::avx2, Kernel::gfni}) {
    if (!tvx::reed::kernel_available(kernel)) continue;
    for (std::size_t len : lengths) {
      SCOPED_TRACE("kernel " + std::to_string(int(kernel)) + " len " + std::to_string(len));
      constexpr std::size_t n = 5;
      // Each buffer is longer than the length passed to the kernel. Whole buffers are compared
      // afterwards, so a write past len changes the canary and fails the test.
      std::vector<Shard> in(n, Shard(len + kCanary, kCanaryByte));
      for (auto& s : in) std::generate_n(s.begin(), len, [&] { return std::uint8_t(rng()); });
      const std::vector<Shard> in_copy = in;
      std::vector<const std::uint8_t*> src;
      for (const auto& s : in) src.push_back(s.data());

      for (std::uint8_t c : coefs) {
        Shard want(len + kCanary, kCanaryByte), got;
        std::generate_n(want.begin(), len, [&] { return std::uint8_t(rng()); });
        // mul_add adds to what the destination holds, so both sides must start from the same
        // random bytes. A kernel that stored instead of adding would differ.
        got = want;
        tvx::reed::mul_add(Kernel::portable, c, in[0].data(), want.data(), len);
        tvx::reed::mul_add(kernel, c, in[0].data(), got.data(), len);
        EXPECT_EQ(got, want) << "mul_add coef " << int(c);
      }

      const std::uint8_t row[n] = {3, 0, 1, 0xC7, 0x55};
      Shard want(len + kCanary, kCanaryByte), got(len + kCanary, kCanaryByte);
      // The two outputs start out different, 0x77 here and 0xA5 in want, so a dot that added to
      // old contents could not give equal results.
      std::fill_n(got.begin(), len, 0x77);  // dot stores, whatever was there
      tvx::reed::dot(Kernel::portable, row, n, src.data(), want.data(), len);
      tvx::reed::dot(kernel, row, n, src.data(), got.data(), len);
      EXPECT_EQ(got, want) << "dot";

      // Five rows: one pass of four outputs and one of a single output.
      const std::uint8_t matrix[5 * n] = {1, 2,   3, 4, 5, 0,    9, 0, 0, 0,    0x80, 1, 1,
                                          1, 1,   7, 7, 7, 7,    7, 0xFE, 0, 0x1D, 0, 2};
      // The matrix is row-major with five coefficients per output: the second row, for example, is
      // {0, 9, 0, 0, 0} and so yields 9 times the second input alone.
      std::vector<Shard> want_rows(5, Shard(len + kCanary, kCanaryByte)), got_rows = want_rows;
      std::vector<std::uint8_t*> want_out, got_out;
      for (auto& r : want_rows) want_out.push_back(r.data());
      for (auto& r : got_rows) got_out.push_back(r.data());
      tvx::reed::dot_rows(Kernel::portable, matrix, 5, n, src.data(), want_out.data(), len);
      tvx::reed::dot_rows(kernel, matrix, 5, n, src.data(), got_out.data(), len);
      EXPECT_EQ(got_rows, want_rows) << "dot_rows";
      EXPECT_EQ(in, in_copy) << "inputs touched";
    }
  }
}

// Every coefficient, through every kernel, against the multiplication table.
TEST(Field, EveryCoefficientMatchesTheTable) {
  // The first 256 bytes run through every byte value, and the 37 after them leave a tail that is
  // not a whole number of vectors.
  Shard in(256 + 37);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i);
  for (Kernel kernel : {Kernel::ssse3, Kernel::avx2, Kernel::gfni}) {
    if (!tvx::reed::kernel_available(kernel)) continue;
    for (unsigned c = 0; c < 256; ++c) {
      Shard got(in.size(), 0x5A);
      tvx::reed::mul_add(kernel, static_cast<std::uint8_t>(c), in.data(), got.data(), in.size());
      for (std::size_t i = 0; i < in.size(); ++i) {
        // Addition in the field is xor, so the expected byte is the old 0x5A xor the product. For
        // coefficient 0 the buffer must stay 0x5A throughout.
        ASSERT_EQ(got[i], 0x5A ^ tvx::reed::gf_mul(static_cast<std::uint8_t>(c), in[i]))
            << "kernel " << int(kernel) << " coef " << c << " byte " << i;
      }
    }
  }
}

TEST(ReedSolomon, ShardCounts) {
  struct Case {
    std::size_t k, m;
    bool ok;
  };
  // Both counts must be at least 1 and their sum at most 255: 200 + 55 passes and 200 + 56 is
  // refused.
  const Case cases[] = {{1, 1, true},  {0, 3, false},    {3, 0, false},  {200, 56, false},
                        {200, 55, true}, {254, 1, true}, {1, 254, true}, {7, 3, true}};
  for (const auto& c : cases) {
    auto rs = ReedSolomon::create(c.k, c.m);
    EXPECT_EQ(rs.ok(), c.ok) << c.k << "+" << c.m;
    if (!rs.ok()) {
      EXPECT_EQ(rs.error(), "shard count");
    }
  }
}

// V x inverse(top of V), computed with ISA-L's inversion and multiplication.
TEST(ReedSolomon, EncodingMatrixMatchesIndependentConstruction) {
  for (auto [k, m] : {std::pair{7, 3}, {10, 1}, {5, 5}, {1, 4}, {20, 12}}) {
    auto rs = ReedSolomon::create(k, m);
    ASSERT_TRUE(rs.ok());
    const int rows = k + m;
    std::vector<unsigned char> v(static_cast<std::size_t>(rows * k));
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < k; ++j) {
        unsigned char p = 1;
        for (int e = 0; e < j; ++e) p = gf_mul(p, static_cast<unsigned char>(i));
        // Row i holds the powers i^0, i^1 and so on. Row 2 with k = 3 is {1, 2, 4}, and row 0 is
        // {1, 0, 0} because the empty product is 1.
        v[static_cast<std::size_t>(i * k + j)] = p;
      }
    }
    // The inversion overwrites its input, so it gets a copy of the top square; the full v is still
    // needed for the product below.
    std::vector<unsigned char> top(v.begin(), v.begin() + k * k), inv(static_cast<std::size_t>(k * k));
    // The top k rows use distinct points 0 to k - 1, which makes this Vandermonde square
    // invertible for every k used here.
    ASSERT_EQ(gf_invert_matrix(top.data(), inv.data(), k), 0);
    std::vector<std::uint8_t> want(static_cast<std::size_t>(rows * k));
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < k; ++j) {
        unsigned char acc = 0;
        for (int x = 0; x < k; ++x) acc ^= gf_mul(v[static_cast<std::size_t>(i * k + x)], inv[static_cast<std::size_t>(x * k + j)]);
        // For the first k rows the product is the identity, which is why data shards travel
        // unchanged and only the rows from k * k onwards describe parity.
        want[static_cast<std::size_t>(i * k + j)] = acc;
      }
    }
    EXPECT_EQ(rs->encoding_matrix(), want) << k << "+" << m;
    EXPECT_TRUE(std::equal(rs->parity_rows().begin(), rs->parity_rows().end(), want.begin() + k * k));
  }
}

TEST(ReedSolomon, ParityMatchesIsal) {
  for (auto [k, m, len] : {std::tuple{7, 3, 1400}, {7, 3, 100}, {7, 3, 1}, {10, 1, 191}, {5, 5, 65},
                           {30, 20, 333}}) {
    auto rs = ReedSolomon::create(static_cast<std::size_t>(k), static_cast<std::size_t>(m));
    ASSERT_TRUE(rs.ok());
    // The seed mixes k and len, so each case gets its own data: 7 shards of 100 bytes use seed
    // 7100.
    const auto data = random_shards(static_cast<std::size_t>(k), static_cast<std::size_t>(len),
                                    static_cast<unsigned>(k * 1000 + len));
    auto parity = rs->encode(data);
    ASSERT_TRUE(parity.ok()) << parity.error();
    EXPECT_EQ(*parity, isal_parity(*rs, data)) << k << "+" << m << " len " << len;
  }
}

// With k = 1 every Vandermonde row is just i^0 = 1, so each parity row is {1} and each parity
// shard is a copy of the data.
TEST(ReedSolomon, SingleDataShardIsRepeated) {
  auto rs = ReedSolomon::create(1, 4);
  ASSERT_TRUE(rs.ok());
  const auto data = random_shards(1, 77, 3);
  auto parity = rs->encode(data);
  ASSERT_TRUE(parity.ok());
  ASSERT_EQ(parity->size(), 4u);
  for (const auto& p : *parity) EXPECT_EQ(p, data[0]);
}

TEST(ReedSolomon, EncodeRejectsBadInput) {
  auto rs = ReedSolomon::create(7, 3);
  ASSERT_TRUE(rs.ok());
  // A wrong number of shards, none included, is reported before widths matter. With seven shards,
  // one being 101 bytes long among 100-byte ones is enough for the width error.
  EXPECT_EQ(rs->encode(random_shards(6, 100, 1)).error(), "data shards");
  EXPECT_EQ(rs->encode({}).error(), "data shards");
  auto uneven = random_shards(7, 100, 1);
  uneven[4].push_back(0);
  EXPECT_EQ(rs->encode(uneven).error(), "width");
}

// Every pattern of up to 3 erasures among 7 + 3 shards gives the data back.
TEST(ReedSolomon, EveryErasurePatternOfThreeRecovers) {
  auto rs = ReedSolomon::create(7, 3);
  ASSERT_TRUE(rs.ok());
  const auto data = random_shards(7, 100, 42);
  auto parity = rs->encode(data);
  ASSERT_TRUE(parity.ok());
  std::vector<Shard> all = data;
  all.insert(all.end(), parity->begin(), parity->end());

  int patterns = 0;
  for (unsigned mask = 0; mask < (1u << 10); ++mask) {
    if (__builtin_popcount(mask) > 3) continue;
    // Reconstruction writes into the vector it is given, so each pattern starts from a fresh copy.
    std::vector<Shard> shards = all;
    std::vector<bool> erased(10, false);
    for (unsigned i = 0; i < 10; ++i) {
      if (mask & (1u << i)) {
        erased[i] = true;
        // The lost bytes are wiped so that a coder which left an erased data shard alone could not
        // pass by accident.
        std::fill(shards[i].begin(), shards[i].end(), 0);
      }
    }
    auto st = rs->reconstruct(shards, erased);
    ASSERT_TRUE(st.ok()) << "mask " << mask << ": " << st.error();
    for (unsigned i = 0; i < 7; ++i) ASSERT_EQ(shards[i], data[i]) << "mask " << mask << " shard " << i;
    for (unsigned i = 7; i < 10; ++i) {
      if (erased[i]) {
        EXPECT_EQ(shards[i], Shard(100, 0)) << "erased parity must stay as it was";
      }
    }
    ++patterns;
  }
  EXPECT_EQ(patterns, 176);  // 1 + 10 + 45 + 120
}

// One coder keeps a decoding matrix per erasure pattern: a second group with
// the same pattern, and groups with other data, must come back exactly as
// from a coder that never saw the pattern. Present shards shorter than the
// width read as zero-padded.
TEST(ReedSolomon, CachedDecodersRebuildEveryGroupLikeAFreshCoder) {
  // This coder lives through all rounds. The first round meets each pattern for the first time;
  // later rounds bring the same patterns with different data, so a decoder that depended on the
  // data would show up.
  auto cached = ReedSolomon::create(7, 3);
  ASSERT_TRUE(cached.ok());
  int checked = 0;
  for (unsigned round = 0; round < 3; ++round) {
    const auto data = random_shards(7, 64, 100 + round);
    auto parity = cached->encode(data);
    ASSERT_TRUE(parity.ok());
    std::vector<Shard> all = data;
    all.insert(all.end(), parity->begin(), parity->end());
    for (unsigned mask = 1; mask < (1u << 10); ++mask) {
      // Patterns that lose only parity are skipped, since there is no data shard to rebuild.
      if (__builtin_popcount(mask) > 3 || (mask & 0x7F) == 0) continue;
      std::vector<bool> erased(10, false);
      std::vector<std::span<const std::uint8_t>> views(10);
      // Trailing zeros of a present shard are cut off: its view is shorter.
      std::vector<Shard> trimmed = all;
      for (unsigned i = 0; i < 10; ++i) {
        if (mask & (1u << i)) {
          erased[i] = true;
          continue;
        }
        while (!trimmed[i].empty() && trimmed[i].back() == 0) trimmed[i].pop_back();
        // The views point into trimmed, which must stay alive and unchanged until rebuild returns.
        // Erased entries keep an empty view.
        views[i] = trimmed[i];
      }
      // The width is passed in because trimmed views may all be shorter than the real 64 bytes.
      auto got = cached->rebuild(views, erased, 64);
      ASSERT_TRUE(got.ok()) << "mask " << mask << ": " << got.error();
      auto fresh = ReedSolomon::create(7, 3);
      std::vector<Shard> shards = all;
      ASSERT_TRUE(fresh->reconstruct(shards, erased).ok());
      // The result holds only the lost data shards, in ascending order, so it needs an index of
      // its own. With shards 2, 5 and 8 erased, entry 0 is shard 2, entry 1 is shard 5, and parity
      // shard 8 has no entry.
      std::size_t next = 0;
      for (unsigned i = 0; i < 7; ++i) {
        if (!erased[i]) continue;
        ASSERT_EQ((*got)[next], data[i]) << "round " << round << " mask " << mask << " shard " << i;
        ASSERT_EQ((*got)[next++], shards[i]);
      }
      ASSERT_EQ(next, got->size());
      ++checked;
    }
  }
  // Every pattern with a lost data shard: 7 + (45 - 3) + (120 - 1) = 168.
  EXPECT_EQ(checked, 3 * 168);
  // The count equals the patterns of one round, so rounds two and three added no entries and none
  // was dropped on the way.
  EXPECT_EQ(cached->cached_patterns(), 168u);
}

TEST(CoderCache, OneCoderPerCountsAndNoneForBadCounts) {
  tvx::reed::CoderCache cache;
  const ReedSolomon* a = cache.get(7, 3);
  ASSERT_NE(a, nullptr);
  // The same counts must give the same object, not merely an equal one.
  EXPECT_EQ(cache.get(7, 3), a);
  const ReedSolomon* b = cache.get(8, 2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->data_shards(), 8u);
  EXPECT_EQ(b->parity_shards(), 2u);
  // The first pointer must still be usable after a second coder has been added.
  EXPECT_EQ(a->encoding_matrix(), ReedSolomon::create(7, 3)->encoding_matrix());
  EXPECT_EQ(cache.get(0, 3), nullptr);
  EXPECT_EQ(cache.get(200, 56), nullptr);
  // Refused counts leave no entry behind, so only 7 + 3 and 8 + 2 are held.
  EXPECT_EQ(cache.size(), 2u);
  // Counts from a peer cannot grow it without end.
  for (std::size_t k = 1; k <= 40; ++k) ASSERT_NE(cache.get(k, 1), nullptr);
  // All forty count pairs got a coder but at most 16 may remain, so they cannot all still be held.
  // The earlier pointers are not used after this loop.
  EXPECT_LE(cache.size(), 16u);
}

TEST(ReedSolomon, ReconstructErrors) {
  auto rs = ReedSolomon::create(7, 3);
  ASSERT_TRUE(rs.ok());
  const auto data = random_shards(7, 50, 9);
  auto parity = rs->encode(data);
  ASSERT_TRUE(parity.ok());
  std::vector<Shard> all = data;
  all.insert(all.end(), parity->begin(), parity->end());

  struct Case {
    const char* name;
    std::size_t shards;
    std::vector<int> erased;
    std::size_t flags;
    const char* error;
  };
  // Shard and flag counts must both equal k + m. What decides recovery is lost data against
  // surviving parity: losing 0, 3, 7 and 8 leaves two data shards to rebuild from parity shard 9
  // alone.
  const Case cases[] = {
      {"nine shards", 9, {}, 10, "layout"},
      {"nine flags", 10, {}, 9, "layout"},
      {"two data, one parity left", 10, {0, 3, 7, 8}, 10, "not enough parity"},
      {"four data", 10, {0, 1, 2, 3}, 10, "not enough parity"},
  };
  for (const auto& c : cases) {
    std::vector<Shard> shards(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.shards));
    std::vector<bool> erased(c.flags, false);
    for (int i : c.erased) erased[static_cast<std::size_t>(i)] = true;
    auto st = rs->reconstruct(shards, erased);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error(), c.error) << c.name;
  }

  // Only parity erased: nothing to do, nothing changed.
  std::vector<Shard> shards = all;
  // Shard 8 is emptied and shard 9 keeps its bytes although both are flagged. Neither may change,
  // which shows that erased parity is not recomputed.
  shards[8].clear();
  std::vector<bool> erased(10, false);
  erased[8] = erased[9] = true;
  ASSERT_TRUE(rs->reconstruct(shards, erased).ok());
  EXPECT_TRUE(shards[8].empty());
  EXPECT_EQ(shards[9], all[9]);
}

// An erased data shard passed in empty is still rebuilt at full length.
TEST(ReedSolomon, ReconstructsIntoEmptyErasedEntries) {
  auto rs = ReedSolomon::create(4, 2);
  ASSERT_TRUE(rs.ok());
  const auto data = random_shards(4, 300, 5);
  auto parity = rs->encode(data);
  ASSERT_TRUE(parity.ok());
  std::vector<Shard> shards = data;
  shards.insert(shards.end(), parity->begin(), parity->end());
  // Two lost data shards against two parity shards is the limit for 4 + 2. The length of 300 has
  // to come from the shards that are present.
  shards[0].clear();
  shards[2].clear();
  std::vector<bool> erased{true, false, true, false, false, false};
  ASSERT_TRUE(rs->reconstruct(shards, erased).ok());
  EXPECT_EQ(shards[0], data[0]);
  EXPECT_EQ(shards[2], data[2]);
}

TEST(Matrix, InversionMatchesIsal) {
  std::mt19937 rng(11);
  int inverted = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 1 + trial % 12;
    std::vector<std::uint8_t> m(n * n);
    // A good quarter of the entries become zero. That makes zero pivots and singular matrices
    // common enough to be exercised along with the ordinary case.
    for (auto& b : m) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());
    std::vector<unsigned char> in(m.begin(), m.end()), want(n * n);
    const bool invertible = gf_invert_matrix(in.data(), want.data(), static_cast<int>(n)) == 0;
    auto got = m;
    auto st = tvx::reed::invert_matrix(got, n);
    ASSERT_EQ(st.ok(), invertible) << "trial " << trial;
    // Without an inverse there is nothing to compare; only the agreement on failure counts.
    if (!invertible) continue;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "trial " << trial;
    ++inverted;
  }
  // Guards the test itself: if nearly all matrices were singular, the comparison above would
  // hardly run.
  EXPECT_GT(inverted, 100);
}

TEST(Matrix, SingularMatricesFail) {
  std::vector<std::uint8_t> zero(9, 0);
  auto st = tvx::reed::invert_matrix(zero, 3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "pivot");
  // The first column has a pivot, but clearing it turns the second row into zeros, so this fails
  // one step later than the zero matrix.
  std::vector<std::uint8_t> twice{5, 7, 5, 7};
  st = tvx::reed::invert_matrix(twice, 2);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "pivot");
}

// Inputs shorter than the output only contribute over their own length.
TEST(Combine, ShortInputsAddOverTheirOwnLength) {
  const std::uint8_t matrix[] = {1, 2, 3, 0, 7, 9};  // 2 x 3
  const auto ins = random_shards(3, 64, 8);
  // The lengths 10, 64 and 40 against outputs of 48 bytes give three zones: bytes 0-9 mix all
  // inputs, 10-39 only b and c, and 40-47 only b. The last 16 bytes of b lie beyond the output and
  // must be ignored.
  const Shard a(ins[0].begin(), ins[0].begin() + 10);
  const Shard b = ins[1];
  const Shard c(ins[2].begin(), ins[2].begin() + 40);
  for (Kernel kernel : {Kernel::portable, Kernel::ssse3, Kernel::avx2, Kernel::gfni}) {
    if (!tvx::reed::kernel_available(kernel)) continue;
    std::vector<Shard> outs(2, Shard(48, 0));
    std::vector<std::span<const std::uint8_t>> in{a, b, c};
    std::vector<std::span<std::uint8_t>> out{outs[0], outs[1]};
    tvx::reed::combine(matrix, in, out, kernel);
    for (std::size_t row = 0; row < 2; ++row) {
      for (std::size_t i = 0; i < 48; ++i) {
        std::uint8_t want = 0;
        const Shard* src[] = {&a, &b, &c};
        for (std::size_t col = 0; col < 3; ++col) {
          if (i < src[col]->size()) want ^= tvx::reed::gf_mul(matrix[row * 3 + col], (*src[col])[i]);
        }
        ASSERT_EQ(outs[row][i], want) << "kernel " << int(kernel) << " row " << row << " byte " << i;
      }
    }
  }
}

}  // namespace
