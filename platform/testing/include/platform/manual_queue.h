// A queue on a virtual clock for tests: nothing runs until the test says so.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "platform/queue.h"

namespace tvx::platform {

class ManualQueue : public Queue, public std::enable_shared_from_this<ManualQueue> {
 public:
  static std::shared_ptr<ManualQueue> create(std::uint64_t start_ns = 1'000'000'000);

  void async(Task task) override;
  std::shared_ptr<Scheduled> after(std::chrono::nanoseconds delay, Task task) override;
  std::shared_ptr<Scheduled> repeating(std::chrono::nanoseconds start, std::chrono::nanoseconds interval,
                                       std::chrono::nanoseconds leeway, Task task) override;
  std::uint64_t now_ns() const override { return now_; }
  bool is_current() const override { return running_ > 0; }

  // Runs every task that is due now, including those they submit for now.
  // Returns how many ran.
  std::size_t run_ready();
  // Moves the clock forward by `d`, running each task at its due time in order.
  std::size_t advance(std::chrono::nanoseconds d);
  // Advances to the next due task and runs it (and whatever else is due then).
  // False when nothing is scheduled.
  bool run_next();
  // Number of scheduled, not cancelled tasks (timers count once).
  std::size_t pending() const;

 private:
  ManualQueue(std::uint64_t start_ns) : now_(start_ns) {}
  struct Entry;
  void schedule(std::uint64_t due, std::shared_ptr<Entry> e);
  bool run_one_due();

  std::uint64_t now_;
  std::uint64_t seq_ = 0;
  int running_ = 0;
  std::multimap<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<Entry>> tasks_;
};

}  // namespace tvx::platform
