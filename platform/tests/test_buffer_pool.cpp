/*
 * Checks that the pool reuses storage, bounds what it keeps and stays correct under two threads.
 * Reuse is seen through data pointers and capacities, retention through the kept count.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/buffer_pool.h"

namespace tvx::platform {
namespace {

TEST(BufferPool, AReturnedBufferCarriesTheNextPacketWithoutAllocating) {
  BufferPool pool(8, 2048);
  const Bytes first(1400, 0xaa);
  Bytes a = pool.copy(first.data(), first.size());
  EXPECT_EQ(a, first);
  // The address is noted before the move, as the vector can't be asked afterwards.
  const std::uint8_t* storage = a.data();
  pool.give(std::move(a));

  const Bytes second{1, 2, 3};
  Bytes b = pool.copy(second.data(), second.size());
  EXPECT_EQ(b, second);  // none of the earlier bytes shows through
  EXPECT_EQ(b.data(), storage);
}

TEST(BufferPool, KeepsOnlyBuffersOfAPacketsSizeAndAtMostItsLimit) {
  BufferPool pool(2, 2048);
  std::vector<Bytes> give;
  give.emplace_back();
  give.back().reserve(64);  // too small to hold a packet
  give.emplace_back();
  give.back().reserve(65536);  // a merged run's: not pinned
  // Three buffers fit but the limit is 2, so of the five handed in two stay. Taking three then
  // needs one more than the pool holds.
  for (int i = 0; i < 3; ++i) {
    give.emplace_back();
    give.back().reserve(2048);
  }
  pool.give(give);
  EXPECT_TRUE(give.empty());
  EXPECT_EQ(pool.kept(), 2u);

  std::vector<Bytes> taken;
  pool.take(3, taken);
  ASSERT_EQ(taken.size(), 3u);
  for (const Bytes& b : taken) {
    EXPECT_TRUE(b.empty());
    EXPECT_GE(b.capacity(), 2048u);
  }
  EXPECT_EQ(pool.kept(), 0u);
}

TEST(BufferPool, BuffersMoveBetweenThreadsIntact) {
  BufferPool pool(64, 2048);
  constexpr int kRounds = 20000;
  std::thread taker([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The fill byte wraps at 256 and sizes run from 100 to 1399, while the other thread writes
      // 0x55 into its buffers, so sharing a buffer would show up as a mismatch.
      const std::uint8_t v = static_cast<std::uint8_t>(i);
      const Bytes want(100 + i % 1300, v);
      Bytes b = pool.copy(want.data(), want.size());
      ASSERT_EQ(b, want);
      pool.give(std::move(b));
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    std::vector<Bytes> some;
    pool.take(4, some);
    for (Bytes& b : some) b.assign(1500, 0x55);
    pool.give(some);
  }
  taker.join();
  EXPECT_LE(pool.kept(), 64u);
}

}  // namespace
}  // namespace tvx::platform
