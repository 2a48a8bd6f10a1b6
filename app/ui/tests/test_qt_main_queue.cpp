/*
 * Runs a main-thread queue against the live event loop. Tests create a queue, submit immediate,
 * delayed or repeating tasks, then turn the loop with spin_until or spin_for so that the tasks can
 * run. The tasks write to locals captured by reference, so those locals must outlive the queue's
 * use of them.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "queue/qt_main_queue.h"
#include "support/event_loop.h"

namespace tvx::ui {
namespace {

using namespace std::chrono_literals;
using testing::spin_until;

TEST(QtMainQueue, RunsTasksFromAnyThreadOnTheGuiThreadInOrder) {
  auto q = QtMainQueue::create();
  EXPECT_TRUE(q->is_current());
  std::vector<int> order;
  std::atomic<bool> all_on_gui{true};
  std::thread worker([&] {
    EXPECT_FALSE(q->is_current());
    for (int i = 0; i < 50; ++i)
      q->async([&, i] {
        if (!q->is_current()) all_on_gui = false;
        order.push_back(i);
      });
  });
  // Joining ends only the submitting. The tasks run when spin_until turns this thread's loop,
  // which is why order needs no lock.
  worker.join();
  ASSERT_TRUE(spin_until([&] { return order.size() == 50; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(all_on_gui);
}

TEST(QtMainQueue, DelayedTasksRunNoEarlierThanDueAndInDueOrder) {
  auto q = QtMainQueue::create();
  std::vector<std::pair<int, std::uint64_t>> ran;
  std::uint64_t start = q->now_ns();
  q->after(60ms, [&] { ran.push_back({60, q->now_ns()}); });
  q->after(20ms, [&] { ran.push_back({20, q->now_ns()}); });
  q->after(0ms, [&] { ran.push_back({0, q->now_ns()}); });
  auto cancelled = q->after(40ms, [&] { ran.push_back({40, q->now_ns()}); });
  // Cancelled before the loop has turned, so submissions of 60, 20, 0 and 40 ms leave three
  // records: 0, 20, 60.
  cancelled->cancel();
  EXPECT_TRUE(cancelled->cancelled());
  ASSERT_TRUE(spin_until([&] { return ran.size() == 3; }));
  ASSERT_EQ(ran[0].first, 0);
  ASSERT_EQ(ran[1].first, 20);
  ASSERT_EQ(ran[2].first, 60);
  EXPECT_GE(ran[1].second - start, 20'000'000u);
  EXPECT_GE(ran[2].second - start, 60'000'000u);
  testing::spin_for(60);
  EXPECT_EQ(ran.size(), 3u);
}

TEST(QtMainQueue, RepeatingTimerStopsWhenCancelledFromItsOwnTask) {
  auto q = QtMainQueue::create();
  int ticks = 0;
  std::shared_ptr<platform::Scheduled> timer;
  timer = q->repeating(5ms, 5ms, 1ms, [&] {
    if (++ticks == 3) timer->cancel();
  });
  ASSERT_TRUE(spin_until([&] { return ticks == 3; }));
  testing::spin_for(50);
  EXPECT_EQ(ticks, 3);
}

TEST(QtMainQueue, DestroyedQueueDropsPendingWork) {
  int ran = 0;
  {
    // The inner scope destroys the queue before the loop turns, while both tasks are still
    // pending.
    auto q = QtMainQueue::create();
    q->async([&] { ++ran; });
    q->after(1ms, [&] { ++ran; });
  }
  testing::spin_for(50);
  EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace tvx::ui
