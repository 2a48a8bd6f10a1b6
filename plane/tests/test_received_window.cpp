// Duplicate detection of server frames inside a fixed window.

#include <gtest/gtest.h>

#include <vector>

#include "received_window.h"

namespace tvx::plane {
namespace {

// Ages are counted modulo 2^32 back from the highest number inserted. With W + 10 as highest, 11
// is W - 1 behind and still tracked, while 10 is W behind and reads as seen although it never
// arrived.
constexpr std::uint32_t W = ReceivedWindow::kWindow;

TEST(ReceivedWindow, Cases) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> inserted;
    std::uint32_t query;
    bool seen;
  } cases[] = {
      {"empty", {}, 5, false},
      {"same", {5}, 5, true},
      {"next", {5}, 6, false},
      {"gap below highest", {5, 9}, 7, false},
      {"filled gap", {5, 9, 7}, 7, true},
      {"just inside window", {W + 10}, 11, false},
      {"at the window edge counts as seen", {W + 10}, 10, true},
      {"far behind counts as seen", {W + 10}, 1, true},
      {"wrap: ahead across zero", {0xFFFFFFF0u}, 3, false},
      {"wrap: seen across zero", {0xFFFFFFF0u, 3}, 0xFFFFFFF0u, true},
      {"wrap: gap across zero", {0xFFFFFFF0u, 3}, 0xFFFFFFFFu, false},
      {"slot reused after moving on", {5, 5 + W}, 5, true},  // too old now
      {"slot cleared after moving on", {5, 4 + W, 6 + W}, 5 + W, false},
      {"big jump clears the window", {5, 6, 5 + 3 * W}, 6 + 2 * W, false},
      {"old insert beyond window is no-op", {100 + W, 50}, 51, true},
  };
  // In the big jump case the query 6 + 2W is only W - 1 behind 5 + 3W and shares a slot with 6, so
  // the jump has to wipe the mark that 6 left.
  for (const Case& c : cases) {
    ReceivedWindow w;
    for (std::uint32_t s : c.inserted) w.insert(s);
    EXPECT_EQ(w.contains(c.query), c.seen) << c.what;
  }
}

TEST(ReceivedWindow, SlotsBetweenOldAndNewHighestAreFresh) {
  ReceivedWindow w;
  for (std::uint32_t s = 1; s <= W; ++s) w.insert(s);
  // Moving ahead by half a window reuses slots of 1..W/2 for W+1..W+W/2.
  w.insert(W + W / 2);
  for (std::uint32_t s = W + 1; s < W + W / 2; ++s) ASSERT_FALSE(w.contains(s)) << s;
  // The oldest of these is W - 1 behind the new highest, so true comes from kept marks, not from
  // the too-old rule.
  for (std::uint32_t s = W / 2 + 1; s <= W; ++s) ASSERT_TRUE(w.contains(s)) << s;
  // One bit for each number in the window.
  EXPECT_EQ(ReceivedWindow::retained_bytes(), W / 8);
  w.clear();
  EXPECT_FALSE(w.contains(W));
}

}  // namespace
}  // namespace tvx::plane
