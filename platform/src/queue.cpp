#include "platform/queue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tvx::platform {
namespace {

std::uint64_t monotonic_ns() {
  // libstdc++'s steady_clock reads CLOCK_MONOTONIC, so its time points and the
  // condition variable's deadlines share one clock with now_ns().
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::uint64_t clamp_ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count())); }

struct State;

struct Entry : Scheduled {
  std::weak_ptr<State> state;
  std::atomic<bool> is_cancelled{false};
  // Guarded by State::mu. Empty while the task runs: the worker holds it then.
  Task task;
  std::uint64_t interval = 0;  // 0: runs once
  std::uint64_t due = 0;
  bool queued = false;

  void cancel() override;
  bool cancelled() const override { return is_cancelled.load(); }
};

using Key = std::pair<std::uint64_t, std::uint64_t>;  // due, submission number

// An immediate task; `entry` is set only for a cancellable one (after() with
// no delay), whose task then lives in the entry.
struct Ready {
  Task task;
  std::shared_ptr<Entry> entry;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  // Immediate tasks in submission order: no timer node, no clock read.
  std::deque<Ready> ready;
  std::multimap<Key, std::shared_ptr<Entry>> tasks;
  std::uint64_t seq = 0;
  // Also read between the tasks of a batch, without the lock.
  std::atomic<bool> stopping{false};
  bool waiting = false;  // the worker sleeps on cv
  bool worker_busy = false;  // the worker runs tasks or timers
  // A caller's thread runs the queue's tasks (run_or_async); the worker
  // waits meanwhile and is woken after only when it has something to do.
  bool borrowed = false;
  bool wake_after_borrow = false;
  // When the queue last became idle: only a task after a quiet spell runs on
  // the caller's thread, so a stream keeps the queue's thread working beside
  // the threads that hand it over.
  std::uint64_t idle_since = 0;

  bool timer_due(std::uint64_t now) const { return !tasks.empty() && tasks.begin()->first.first <= now; }

  // Caller holds mu.
  void schedule(std::shared_ptr<Entry> e) {
    e->queued = true;
    const bool first = tasks.empty() || Key{e->due, seq} < tasks.begin()->first;
    tasks.emplace(Key{e->due, seq++}, std::move(e));
    if (!first || !waiting) return;
    if (borrowed) {
      wake_after_borrow = true;
    } else {
      waiting = false;
      cv.notify_one();
    }
  }
  // Caller holds mu. A borrowing thread works off what is pushed meanwhile.
  // Answers whether the worker is to be woken, which the caller does once it
  // has let go of mu: woken under the lock, the worker would wake into a
  // lock still held and sleep once more on it.
  [[nodiscard]] bool push_ready(Ready r) {
    ready.push_back(std::move(r));
    if (!waiting || borrowed) return false;
    // One wake-up per sleep: what is posted before the worker runs again
    // finds it woken already and pays no futex call of its own.
    waiting = false;
    return true;
  }
  // Caller holds mu.
  void unschedule(Entry* e) {
    if (!e->queued) return;
    if (e->due == 0) {
      // An immediate entry: it stays in the ready list and is skipped there.
      e->queued = false;
      return;
    }
    for (auto it = tasks.lower_bound(Key{e->due, 0}); it != tasks.end() && it->first.first == e->due; ++it) {
      if (it->second.get() == e) {
        tasks.erase(it);
        break;
      }
    }
    e->queued = false;
  }
};

thread_local const State* current_state = nullptr;

// An idle spell this long makes the next handed-over task a lone one: longer
// than a stream's gaps, shorter than a round trip's.
constexpr std::uint64_t kQuietNs = 200'000;

void Entry::cancel() {
  if (is_cancelled.exchange(true)) return;
  auto s = state.lock();
  if (!s) return;
  Task dropped;
  {
    std::lock_guard lock(s->mu);
    dropped = std::move(task);
    task = nullptr;
    s->unschedule(this);
  }
  // The task's captures die here, outside the lock: they may release queues
  // or cancel other work.
}

// Runs the timers that are due; the lock is held on entry and on return.
void run_due_timers(const std::shared_ptr<State>& s, std::unique_lock<std::mutex>& lock) {
  while (!s->tasks.empty() && !s->stopping) {
    auto it = s->tasks.begin();
    if (it->first.first > monotonic_ns()) return;
    std::shared_ptr<Entry> e = std::move(it->second);
    s->tasks.erase(it);
    e->queued = false;
    Task t = std::move(e->task);
    e->task = nullptr;
    lock.unlock();
    if (t && !e->cancelled()) t();
    lock.lock();
    if (e->interval && !e->cancelled() && !s->stopping) {
      // Missed ticks are skipped, not fired in a burst.
      const std::uint64_t after_run = monotonic_ns();
      std::uint64_t next = e->due + e->interval;
      if (next <= after_run) next += ((after_run - next) / e->interval + 1) * e->interval;
      e->due = next;
      e->task = std::move(t);
      s->schedule(e);
      continue;
    }
    // A one-shot task, or a timer cancelled while it ran: its captures die
    // outside the lock, and may hold the last reference to this queue.
    lock.unlock();
    t = nullptr;
    e.reset();
    lock.lock();
  }
}

// Runs a batch of immediate tasks without the lock; a queue being destroyed
// runs no more of them.
void run_batch(const std::shared_ptr<State>& s, std::deque<Ready>& batch) {
  for (auto& r : batch) {
    if (s->stopping.load(std::memory_order_relaxed)) break;
    if (r.entry) {
      {
        std::lock_guard lock(s->mu);
        r.task = std::move(r.entry->task);
        r.entry->task = nullptr;
        r.entry->queued = false;
      }
      if (r.task && !r.entry->cancelled()) r.task();
    } else {
      r.task();
    }
    // Captures die outside the lock, task by task, as they would unbatched.
    r.task = nullptr;
    r.entry.reset();
  }
  batch.clear();
}

void run_loop(const std::shared_ptr<State>& s) {
  current_state = s.get();
  std::deque<Ready> batch;
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->stopping) break;
    if (s->borrowed) {
      // Another thread runs the tasks now; it wakes the worker when done.
      s->wake_after_borrow = true;
      s->waiting = true;
      s->cv.wait(lock);
      s->waiting = false;
      continue;
    }
    s->worker_busy = true;
    // Timers due by now go before the immediate tasks waiting; one clock
    // read covers a whole batch of those.
    if (!s->tasks.empty()) run_due_timers(s, lock);
    if (s->stopping) break;
    if (!s->ready.empty()) {
      batch.swap(s->ready);
      lock.unlock();
      run_batch(s, batch);
      lock.lock();
      continue;
    }
    s->worker_busy = false;
    s->idle_since = monotonic_ns();
    s->waiting = true;
    if (s->tasks.empty()) {
      s->cv.wait(lock);
    } else {
      s->cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(s->tasks.begin()->first.first)));
    }
    s->waiting = false;
  }
  current_state = nullptr;
}

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label) : state_(std::make_shared<State>()) {
    std::string name = label.substr(0, 15);
    thread_ = std::thread([s = state_, name = std::move(name)] {
      pthread_setname_np(pthread_self(), name.c_str());
      run_loop(s);
    });
  }

  ~SerialQueue() override {
    std::vector<std::shared_ptr<Entry>> dropped;
    std::vector<Task> tasks;
    std::deque<Ready> ready;
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = true;
      for (auto& [key, e] : state_->tasks) {
        e->queued = false;
        tasks.push_back(std::move(e->task));
        e->task = nullptr;
        dropped.push_back(std::move(e));
      }
      state_->tasks.clear();
      for (auto& r : state_->ready) {
        if (r.entry) {
          r.entry->queued = false;
          tasks.push_back(std::move(r.entry->task));
          r.entry->task = nullptr;
        }
      }
      ready.swap(state_->ready);
      state_->cv.notify_all();
    }
    ready.clear();
    tasks.clear();
    dropped.clear();
    // A task that held the last reference ends the queue from its own thread:
    // joining would wait on itself, so the loop is left to finish alone.
    if (current_state == state_.get())
      thread_.detach();
    else
      thread_.join();
  }

  void async(Task task) override {
    bool wake;
    {
      std::lock_guard lock(state_->mu);
      wake = state_->push_ready({std::move(task), nullptr});
    }
    if (wake) state_->cv.notify_one();
  }

  void run_or_async(Task task) override {
    const std::shared_ptr<State> s = state_;
    {
      std::unique_lock lock(s->mu);
      const std::uint64_t now = monotonic_ns();
      if (current_state != nullptr || s->borrowed || s->worker_busy || !s->ready.empty() || s->stopping ||
          s->timer_due(now) || now - s->idle_since < kQuietNs) {
        const bool wake = s->push_ready({std::move(task), nullptr});
        lock.unlock();
        if (wake) s->cv.notify_one();
        return;
      }
      s->borrowed = true;
    }
    current_state = s.get();
    task();
    task = nullptr;  // its captures die before the queue is handed back
    // What the task submitted runs here too, a few batches at most; the
    // worker takes over what is left, and any timer due.
    std::deque<Ready> batch;
    std::unique_lock lock(s->mu);
    for (int round = 0; round < 4 && !s->ready.empty() && !s->stopping && !s->timer_due(monotonic_ns()); ++round) {
      batch.swap(s->ready);
      lock.unlock();
      run_batch(s, batch);
      lock.lock();
    }
    s->borrowed = false;
    s->idle_since = monotonic_ns();
    const bool wake = s->waiting && (s->wake_after_borrow || !s->ready.empty() || s->timer_due(monotonic_ns()));
    if (wake) s->waiting = false;
    s->wake_after_borrow = false;
    lock.unlock();
    if (wake) s->cv.notify_one();
    current_state = nullptr;
  }

  std::shared_ptr<Scheduled> after(std::chrono::nanoseconds delay, Task task) override {
    if (delay.count() <= 0) {
      // No delay: in line with async(), still cancellable.
      auto e = std::make_shared<Entry>();
      e->state = state_;
      e->task = std::move(task);
      bool wake;
      {
        std::lock_guard lock(state_->mu);
        e->queued = true;
        wake = state_->push_ready({nullptr, e});
      }
      if (wake) state_->cv.notify_one();
      return e;
    }
    return submit(clamp_ns(delay), 0, std::move(task));
  }

  std::shared_ptr<Scheduled> repeating(std::chrono::nanoseconds start, std::chrono::nanoseconds interval,
                                       std::chrono::nanoseconds, Task task) override {
    return submit(clamp_ns(start), std::max<std::uint64_t>(1, clamp_ns(interval)), std::move(task));
  }

  std::uint64_t now_ns() const override { return monotonic_ns(); }
  bool is_current() const override { return current_state == state_.get(); }

 private:
  std::shared_ptr<Entry> submit(std::uint64_t delay, std::uint64_t interval, Task task) {
    auto e = std::make_shared<Entry>();
    e->state = state_;
    e->task = std::move(task);
    e->interval = interval;
    std::lock_guard lock(state_->mu);
    e->due = monotonic_ns() + delay;
    state_->schedule(e);
    return e;
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Queue> make_serial_queue(std::string label) { return std::make_shared<SerialQueue>(std::move(label)); }

std::uint64_t uptime_ms() { return monotonic_ns() / 1'000'000; }

}  // namespace tvx::platform
