#include "platform/queue.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<Key, std::shared_ptr<Entry>> tasks;
  std::uint64_t seq = 0;
  bool stopping = false;

  // Caller holds mu.
  void schedule(std::shared_ptr<Entry> e) {
    e->queued = true;
    tasks.emplace(Key{e->due, seq++}, std::move(e));
    cv.notify_one();
  }
  // Caller holds mu.
  void unschedule(Entry* e) {
    if (!e->queued) return;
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

void run_loop(const std::shared_ptr<State>& s) {
  current_state = s.get();
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->stopping) break;
    if (s->tasks.empty()) {
      s->cv.wait(lock);
      continue;
    }
    auto it = s->tasks.begin();
    const std::uint64_t now = monotonic_ns();
    if (it->first.first > now) {
      s->cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(it->first.first)));
      continue;
    }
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
      state_->cv.notify_all();
    }
    tasks.clear();
    dropped.clear();
    // A task that held the last reference ends the queue from its own thread:
    // joining would wait on itself, so the loop is left to finish alone.
    if (current_state == state_.get())
      thread_.detach();
    else
      thread_.join();
  }

  void async(Task task) override { submit(0, 0, std::move(task)); }

  std::shared_ptr<Scheduled> after(std::chrono::nanoseconds delay, Task task) override {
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
