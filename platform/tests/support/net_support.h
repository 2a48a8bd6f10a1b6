// Helpers for the networking tests: a queue on a thread of its own, waiting
// for events from other threads, and a private network namespace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/queue.h"

namespace tvx::platform::testing {

// A serial queue with one thread; tasks in order, delays on steady_clock.
std::shared_ptr<Queue> make_thread_queue();

// Moves the calling thread (the test's) into a new network namespace with lo
// up, once per process. Returns why it could not (not root, no namespaces).
// Threads and queues must be created after this to live in the namespace.
std::optional<std::string> enter_private_network();

// Runs a command line through /bin/sh; returns its exit status.
int sh(const std::string& command);
// Runs a command line and returns its standard output.
std::string sh_output(const std::string& command);

// Waits (up to a generous limit that only guards against a hang) until
// `done` holds; `done` is checked under the lock.
class Waiter {
 public:
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }
  bool wait(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, done);
  }
  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tvx::platform::testing
