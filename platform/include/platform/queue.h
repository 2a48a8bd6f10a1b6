// Serial queues with their own clock. Every long-lived object of the app and the
// tunnel does its work on one queue; engines take the queue as an interface so
// tests run them on a virtual clock (manual_queue.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tvx::platform {

using Task = std::function<void()>;

// A block scheduled for later: a delayed work item or a repeating timer.
// Cancelling is idempotent; a cancelled block never starts again (one already
// running finishes).
class Scheduled {
 public:
  virtual ~Scheduled() = default;
  virtual void cancel() = 0;
  virtual bool cancelled() const = 0;
};

class Queue {
 public:
  virtual ~Queue() = default;

  // Runs `task` on the queue after everything already submitted.
  virtual void async(Task task) = 0;

  // Runs `task` on the queue once `delay` has passed on the queue's clock.
  virtual std::shared_ptr<Scheduled> after(std::chrono::nanoseconds delay, Task task) = 0;

  // Runs `task` first after `start`, then every `interval`; the queue may fire
  // up to `leeway` late. Runs until cancelled.
  virtual std::shared_ptr<Scheduled> repeating(std::chrono::nanoseconds start, std::chrono::nanoseconds interval,
                                               std::chrono::nanoseconds leeway, Task task) = 0;

  // The monotonic clock the queue schedules by (system uptime for real queues).
  virtual std::uint64_t now_ns() const = 0;

  // True while the calling code runs as a task of this queue.
  virtual bool is_current() const = 0;
};

// A real serial queue: one thread of its own, named after `label`, working off
// tasks in submission order and timers on CLOCK_MONOTONIC. Destroying the last
// reference drains nothing: pending tasks are dropped and the thread joined.
std::shared_ptr<Queue> make_serial_queue(std::string label);

// Milliseconds of system uptime (CLOCK_MONOTONIC).
std::uint64_t uptime_ms();

}  // namespace tvx::platform
