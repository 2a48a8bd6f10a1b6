/*
 * Checks that ManualQueue runs tasks in due order on a clock that tests move by hand, handles
 * cancelled and repeating timers, and knows when it is inside a task.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/manual_queue.h"

namespace tvx::platform {
namespace {

using namespace std::chrono_literals;

TEST(ManualQueue, RunsInDueOrderOnItsOwnClock) {
  auto q = ManualQueue::create(0);
  std::string order;
  q->after(20ms, [&] { order += "c"; });
  q->async([&] { order += "a"; });
  q->after(10ms, [&] { order += "b"; });
  auto dropped = q->after(15ms, [&] { order += "x"; });
  dropped->cancel();
  EXPECT_EQ(q->run_ready(), 1u);
  EXPECT_EQ(order, "a");
  q->advance(15ms);
  EXPECT_EQ(order, "ab");
  EXPECT_EQ(q->now_ns(), 15'000'000u);
  // The clock stands at 15 ms, yet run_next runs the task due at 20 ms.
  EXPECT_TRUE(q->run_next());
  EXPECT_EQ(order, "abc");
  EXPECT_FALSE(q->run_next());
}

TEST(ManualQueue, RepeatingTimerFiresUntilCancelled) {
  auto q = ManualQueue::create(0);
  int fired = 0;
  std::shared_ptr<Scheduled> t;
  // t is declared beforehand so the callback can capture it by reference and cancel its own timer
  // on the third firing.
  t = q->repeating(0ms, 50ms, 10ms, [&] {
    if (++fired == 3) t->cancel();
  });
  q->advance(1s);
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(q->pending(), 0u);
}

TEST(ManualQueue, IsCurrentOnlyInsideTasks) {
  auto q = ManualQueue::create();
  bool inside = false;
  q->async([&] { inside = q->is_current(); });
  EXPECT_FALSE(q->is_current());
  q->run_ready();
  EXPECT_TRUE(inside);
}

}  // namespace
}  // namespace tvx::platform
