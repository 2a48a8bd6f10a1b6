#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/queue.h"

namespace tvx::platform {
namespace {

using namespace std::chrono_literals;

// Generous: these waits only guard against a hang, they never measure speed.
constexpr auto kWait = 20s;

std::uint64_t clock_monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// True once the process is back to `n` threads: a queue's thread has ended.
bool threads_settle_to(int n) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (thread_count() <= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Blocks until `q` has worked off everything submitted before.
void drain(Queue& q) {
  std::promise<void> done;
  q.async([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
}

// A task behaves as std::function<void()>: copies run the same work, a move
// leaves the source empty, empty ones (from nullptr, an empty function or a
// null pointer) test false, and what a task captured goes with its last copy,
// whether it was kept inside or on the heap.
TEST(Task, BehavesAsAFunctionWhereverItsCallableLives) {
  struct Case {
    const char* name;
    std::size_t extra;  // bytes captured beside the counter and the token
  };
  for (const Case& c : {Case{"inside", 0}, Case{"on the heap", 200}}) {
    SCOPED_TRACE(c.name);
    int n = 0;
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> watch = token;
    const std::vector<char> extra(c.extra, 'x');
    Task a;
    if (c.extra == 0) {
      a = [&n, token] { n += *token; };
    } else {
      a = [&n, token, extra] { n += *token + static_cast<int>(extra.size() / 1000); };
    }
    token.reset();
    ASSERT_TRUE(a);
    a();
    Task b = a;
    b();
    Task moved = std::move(a);
    EXPECT_FALSE(a);
    moved();
    EXPECT_EQ(n, 3);
    b = nullptr;
    EXPECT_FALSE(watch.expired());
    moved = Task();
    EXPECT_TRUE(watch.expired()) << "the last copy keeps its captures";
  }
  EXPECT_FALSE(Task(nullptr));
  EXPECT_FALSE(Task(std::function<void()>()));
  void (*none)() = nullptr;
  EXPECT_FALSE(Task(none));
  EXPECT_THROW(Task()(), std::bad_function_call);
}

TEST(SerialQueue, RunsTasksInSubmissionOrderFromEveryThread) {
  auto q = make_serial_queue("test.order");
  std::mutex mu;
  std::vector<std::vector<int>> seen(4);
  std::vector<int> nested;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        q->async([&, t, i] {
          std::lock_guard lock(mu);
          seen[t].push_back(i);
        });
    });
  }
  for (auto& p : producers) p.join();
  // Work a task submits for itself comes after everything already queued.
  // The queue is held until both tasks are in, or the first could run (and
  // submit its own) before the second was queued.
  std::promise<void> gate;
  q->async([opened = gate.get_future().share()] { opened.wait(); });
  q->async([&] {
    q->async([&] { nested.push_back(2); });
    nested.push_back(1);
  });
  q->async([&] { nested.push_back(0); });
  gate.set_value();
  drain(*q);
  drain(*q);
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(seen[t].size(), 500u);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[t][i], i) << "producer " << t;
  }
  EXPECT_EQ(nested, (std::vector<int>{1, 0, 2}));
}

TEST(SerialQueue, OwnNamedThreadAndIsCurrent) {
  auto q = make_serial_queue("tolvex.packet-tunnel");
  auto other = make_serial_queue("test.other");
  std::promise<std::tuple<bool, bool, long, std::thread::id>> inside;
  q->async([&] { inside.set_value({q->is_current(), other->is_current(), syscall(SYS_gettid), std::this_thread::get_id()}); });
  auto fut = inside.get_future();
  ASSERT_EQ(fut.wait_for(kWait), std::future_status::ready);
  auto [current, other_current, tid, id] = fut.get();
  EXPECT_TRUE(current);
  EXPECT_FALSE(other_current);
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_FALSE(q->is_current());
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "tolvex.packet-t");  // the kernel keeps 15 characters
}

TEST(SerialQueue, DelayedTasksRunInDueOrderNoEarlierThanAsked) {
  auto q = make_serial_queue("test.delay");
  std::mutex mu;
  std::string order;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> due_and_ran;
  auto record = [&](char c, std::uint64_t due) {
    return [&, c, due] {
      std::lock_guard lock(mu);
      order += c;
      due_and_ran.emplace_back(due, q->now_ns());
    };
  };
  std::promise<void> done;
  const std::uint64_t t0 = q->now_ns();
  q->after(120ms, [&] { done.set_value(); });
  q->after(80ms, record('c', t0 + 80'000'000));
  q->after(30ms, record('b', t0 + 30'000'000));
  q->after(-5ms, record('a', t0));  // a negative delay is no delay
  q->async(record('0', t0));
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(order, "a0bc");
  for (auto [due, ran] : due_and_ran) EXPECT_GE(ran, due);
}

TEST(SerialQueue, CancelledTaskNeverRunsAndReleasesItsCaptures) {
  auto q = make_serial_queue("test.cancel");
  std::atomic<int> ran{0};
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  auto delayed = q->after(40ms, [&ran, token] { ++ran; });
  auto timer = q->repeating(10ms, 10ms, 0ms, [&ran] { ran += 100; });
  token.reset();
  EXPECT_FALSE(delayed->cancelled());
  delayed->cancel();
  timer->cancel();
  delayed->cancel();  // idempotent
  EXPECT_TRUE(delayed->cancelled());
  EXPECT_TRUE(watch.expired()) << "a cancelled task keeps what it captured alive";
  std::promise<void> later;
  q->after(100ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(ran.load(), 0);
}

// Immediate work has a lane of its own: a task that takes no delay, even a
// cancellable one, keeps its place among async() tasks, a cancelled one
// never runs and lets its captures go at once, and a stream of tasks that
// keep posting more never holds a due timer back for good.
TEST(SerialQueue, ImmediateTasksKeepOrderAndNeverStarveTimers) {
  auto q = make_serial_queue("test.lanes");
  std::mutex mu;
  std::string order;
  auto note = [&](char c) {
    return [&, c] {
      std::lock_guard lock(mu);
      order += c;
    };
  };
  std::promise<void> gate;
  q->async([f = gate.get_future().share()] { f.wait(); });
  q->async(note('a'));
  auto b = q->after(0ms, note('b'));
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  auto dropped = q->after(0ms, [note, token] { note('x')(); });
  token.reset();
  q->async(note('c'));
  dropped->cancel();
  EXPECT_TRUE(watch.expired()) << "a cancelled immediate task keeps what it captured alive";
  gate.set_value();
  drain(*q);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, "abc");
  }

  std::atomic<bool> fired{false};
  std::atomic<long> spins{0};
  std::promise<void> done;
  std::function<void()> spin = [&] {
    if (fired) return done.set_value();
    ++spins;
    q->async(spin);
  };
  q->after(20ms, [&] { fired = true; });
  q->async(spin);
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_GT(spins.load(), 0);
}

TEST(SerialQueue, CancelWhileRunningLetsTheRunFinishButNoMore) {
  auto q = make_serial_queue("test.running");
  std::promise<void> started, finished;
  std::promise<void> gate;
  auto gate_f = gate.get_future().share();
  std::atomic<int> runs{0};
  auto timer = q->repeating(0ms, 5ms, 0ms, [&, gate_f] {
    if (runs++ == 0) {
      started.set_value();
      gate_f.wait();
      finished.set_value();
    }
  });
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  timer->cancel();  // from another thread, mid-run
  gate.set_value();
  ASSERT_EQ(finished.get_future().wait_for(kWait), std::future_status::ready);
  std::promise<void> later;
  q->after(50ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(timer->cancelled());
}

TEST(SerialQueue, RepeatingTimerCancelledFromInside) {
  auto q = make_serial_queue("test.repeat");
  int fired = 0;  // touched only on the queue
  std::vector<std::uint64_t> at;
  std::shared_ptr<Scheduled> timer;
  std::promise<void> third;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  const std::uint64_t t0 = q->now_ns();
  q->async([&, token] {
    timer = q->repeating(10ms, 15ms, 1ms, [&, token] {
      at.push_back(q->now_ns());
      if (++fired == 3) {
        timer->cancel();
        third.set_value();
      }
    });
  });
  token.reset();
  ASSERT_EQ(third.get_future().wait_for(kWait), std::future_status::ready);
  std::promise<void> later;
  q->after(80ms, [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(fired, 3);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[0], t0 + 10'000'000);
  EXPECT_GE(at[1], at[0] + 1'000'000);  // never two firings of one tick
  EXPECT_GE(at[2], t0 + 40'000'000);
  EXPECT_TRUE(watch.expired()) << "the cancelled timer still holds its task";
}

TEST(SerialQueue, DestructionDropsPendingWork) {
  const int baseline = thread_count();
  auto q = make_serial_queue("test.drop");
  std::promise<void> started, gate;
  auto gate_f = gate.get_future().share();
  std::atomic<int> ran{0};
  q->async([&, gate_f] {
    started.set_value();
    gate_f.wait();
  });
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  for (int i = 0; i < 50; ++i) q->async([&ran, token] { ++ran; });
  auto timer = q->after(1h, [&ran, token] { ++ran; });
  token.reset();

  std::thread destroyer([q = std::move(q)]() mutable { q.reset(); });
  // The pending tasks go before the running one is waited for.
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!watch.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
  gate.set_value();
  destroyer.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(threads_settle_to(baseline));
  // A handle that outlives its queue stays usable.
  timer->cancel();
  EXPECT_TRUE(timer->cancelled());
}

TEST(SerialQueue, LastReferenceReleasedOnItsOwnThread) {
  const int baseline = thread_count();
  struct Case {
    const char* name;
    bool reset_inside;  // dropped in the task's body, or with its captures afterwards
    bool repeating;
  };
  for (const Case c : {Case{"reset in body", true, false}, Case{"captures die after run", false, false},
                       Case{"repeating timer cancels itself", false, true}}) {
    SCOPED_TRACE(c.name);
    auto q = make_serial_queue("test.self");
    // Held shut until the test has let go of its own reference.
    std::promise<void> gate;
    q->async([f = gate.get_future().share()] { f.wait(); });
    std::promise<void> body_done;
    auto pending = std::make_shared<int>(0);
    std::weak_ptr<int> watch = pending;
    q->after(1h, [pending] {});  // dropped by the destruction
    pending.reset();
    if (c.repeating) {
      auto holder = std::make_shared<std::shared_ptr<Scheduled>>();
      auto timer = q->repeating(0ms, 1ms, 0ms, [q, holder, &body_done] {
        if (*holder) {
          (*holder)->cancel();
          body_done.set_value();
        }
      });
      *holder = timer;
      // The timer is the last owner; cancelling from inside releases the queue.
      holder.reset();
    } else if (c.reset_inside) {
      auto* slot = new std::shared_ptr<Queue>(q);
      q->async([slot, &body_done] {
        slot->reset();  // ~Queue runs here, on the queue's thread
        delete slot;
        body_done.set_value();
      });
    } else {
      q->async([q, &body_done] { body_done.set_value(); });
    }
    q.reset();
    gate.set_value();
    ASSERT_EQ(body_done.get_future().wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(threads_settle_to(baseline)) << "the queue's thread did not end";
    EXPECT_TRUE(watch.expired());
  }
}

// An idle queue (after a quiet spell) runs a task handed over with
// run_or_async on the caller's thread, as its own task, and what that task
// submits before returning; a busy queue, or a call from a queue's own task,
// gets it in line as async.
// Hands `task` over with run_or_async until it runs in place, once the
// queue's thread has gone back to waiting after its last task and a quiet
// spell has passed; a try that went to the queue's thread does nothing.
bool run_here(Queue& q, const std::function<void()>& task) {
  const auto me = std::this_thread::get_id();
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < end) {
    std::atomic<bool> here{false};
    q.run_or_async([&] {
      if (std::this_thread::get_id() != me) return;
      here = true;
      task();
    });
    if (here) return true;
    drain(q);
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(SerialQueue, RunOrAsyncRunsHereOnlyWhenTheQueueIsIdle) {
  auto q = make_serial_queue("tvx-test-inline");
  const auto me = std::this_thread::get_id();
  std::vector<std::pair<int, std::thread::id>> ran;
  std::mutex mu;
  auto note = [&](int n) {
    std::lock_guard lock(mu);
    ran.emplace_back(n, std::this_thread::get_id());
  };
  bool current_inside = false;
  ASSERT_TRUE(run_here(*q, [&] {
    current_inside = q->is_current();
    note(1);
    q->async([&] { note(2); });
    // From inside a task it never runs in place: in line after task 2.
    q->run_or_async([&] { note(3); });
  }));
  EXPECT_TRUE(current_inside);
  EXPECT_FALSE(q->is_current()) << "the caller's thread is no queue's once it returned";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(ran.size(), 3u) << "what the task submitted ran before run_or_async returned";
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ran[i].first, i + 1);
      EXPECT_EQ(ran[i].second, me);
    }
    ran.clear();
  }

  // Busy: a task holds the queue's thread, so the next one waits its turn there.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  q->async([&] {
    note(10);
    entered.set_value();
    released.wait();
  });
  ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
  q->run_or_async([&] { note(11); });
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran.size(), 1u) << "a busy queue ran nothing on the caller";
  }
  release.set_value();
  drain(*q);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[1].first, 11);
    EXPECT_NE(ran[1].second, me);
    ran.clear();
  }

  // A timer made by a task run in place still fires, on the queue's thread.
  std::promise<std::thread::id> fired;
  ASSERT_TRUE(run_here(*q, [&] { q->after(5ms, [&] { fired.set_value(std::this_thread::get_id()); }); }));
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_NE(f.get(), me);
}

TEST(SerialQueue, ClockIsMonotonicUptime) {
  auto q = make_serial_queue("test.clock");
  const std::uint64_t before = clock_monotonic_ns();
  const std::uint64_t now = q->now_ns();
  const std::uint64_t ms = uptime_ms();
  const std::uint64_t after = clock_monotonic_ns();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_GE(ms, before / 1'000'000);
  EXPECT_LE(ms, after / 1'000'000);
}

}  // namespace
}  // namespace tvx::platform
