/*
 * Runs tasks on a clock that moves only when a test says so. Submissions go into one map ordered
 * by due time, then by submission number, so tasks due together run in the order they were handed
 * in. Running or advancing drains that map on the caller's thread.
 */
#include "platform/manual_queue.h"

namespace tvx::platform {

struct ManualQueue::Entry : Scheduled {
  Task task;
  std::uint64_t interval = 0;  // 0: runs once
  bool is_cancelled = false;
  // The entry stays in the map until it reaches the front; dropping the task here frees what it
  // captured at once.
  void cancel() override {
    is_cancelled = true;
    task = nullptr;
  }
  bool cancelled() const override { return is_cancelled; }
};

std::shared_ptr<ManualQueue> ManualQueue::create(std::uint64_t start_ns) {
  return std::shared_ptr<ManualQueue>(new ManualQueue(start_ns));
}

void ManualQueue::schedule(std::uint64_t due, std::shared_ptr<Entry> e) {
  tasks_.emplace(std::make_pair(due, seq_++), std::move(e));
}

void ManualQueue::async(Task task) {
  auto e = std::make_shared<Entry>();
  e->task = std::move(task);
  schedule(now_, std::move(e));
}

std::shared_ptr<Scheduled> ManualQueue::after(std::chrono::nanoseconds delay, Task task) {
  auto e = std::make_shared<Entry>();
  e->task = std::move(task);
  schedule(now_ + static_cast<std::uint64_t>(std::max<std::int64_t>(0, delay.count())), e);
  return e;
}

std::shared_ptr<Scheduled> ManualQueue::repeating(std::chrono::nanoseconds start, std::chrono::nanoseconds interval,
                                                  std::chrono::nanoseconds, Task task) {
  auto e = std::make_shared<Entry>();
  e->task = std::move(task);
  // At least 1 ns, so a repeating task is never due again at the same instant and run_ready can
  // end.
  e->interval = static_cast<std::uint64_t>(std::max<std::int64_t>(1, interval.count()));
  schedule(now_ + static_cast<std::uint64_t>(std::max<std::int64_t>(0, start.count())), e);
  return e;
}

bool ManualQueue::run_one_due() {
  while (!tasks_.empty()) {
    auto it = tasks_.begin();
    if (it->first.first > now_) return false;
    auto e = it->second;
    // Taken out before it runs, since the task may itself add entries.
    tasks_.erase(it);
    if (e->is_cancelled) continue;
    // Rescheduled first so the task can cancel its own next run.
    if (e->interval) schedule(now_ + e->interval, e);
    // A repeating task runs from a copy, because cancel() inside it clears the stored one.
    Task t = e->interval ? e->task : std::move(e->task);
    ++running_;
    t();
    --running_;
    return true;
  }
  return false;
}

std::size_t ManualQueue::run_ready() {
  std::size_t n = 0;
  while (run_one_due()) ++n;
  return n;
}

std::size_t ManualQueue::advance(std::chrono::nanoseconds d) {
  const std::uint64_t end = now_ + static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  std::size_t n = run_ready();
  for (;;) {
    // Cancelled entries are dropped first so the clock doesn't stop at them. With a 1 s repeat
    // from 0, advancing 5 s stops at 1, 2, 3, 4 and 5.
    auto it = tasks_.begin();
    while (it != tasks_.end() && it->second->is_cancelled) it = tasks_.erase(it);
    if (it == tasks_.end() || it->first.first > end) break;
    now_ = it->first.first;
    n += run_ready();
  }
  now_ = end;
  return n + run_ready();
}

bool ManualQueue::run_next() {
  auto it = tasks_.begin();
  while (it != tasks_.end() && it->second->is_cancelled) it = tasks_.erase(it);
  if (it == tasks_.end()) return false;
  if (it->first.first > now_) now_ = it->first.first;
  run_ready();
  return true;
}

std::size_t ManualQueue::pending() const {
  std::size_t n = 0;
  for (const auto& [k, e] : tasks_)
    if (!e->is_cancelled) ++n;
  return n;
}

}  // namespace tvx::platform
