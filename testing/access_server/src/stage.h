// Work handed to a thread of its own, done in the order handed over. A few
// items that find the thread with nothing to do are done by the caller at
// once, so a lone packet waits for no thread's wake-up.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tvx::access {

template <class T>
class Stage {
 public:
  // Does a batch; what it leaves in the vector is dropped.
  using Work = std::function<void(std::vector<T>&)>;

  Stage(const char* name, std::size_t inline_max, std::size_t limit, Work work)
      : inline_max_(inline_max), limit_(limit), work_(std::move(work)), thread_([this, name] {
          pthread_setname_np(pthread_self(), name);
          run();
        }) {}
  // Does what was handed over, then stops.
  ~Stage() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Takes the items (the vector is left empty); beyond `limit` waiting they
  // are dropped, as by a full queue.
  void hand(std::vector<T>& items) {
    if (items.empty()) return;
    std::unique_lock lock(mu_);
    if (!busy_ && queue_.empty() && items.size() <= inline_max_) {
      busy_ = true;  // the thread waits meanwhile, so the order holds
      lock.unlock();
      work_(items);
      items.clear();
      lock.lock();
      busy_ = false;
      const bool more = !queue_.empty() || stopping_;
      lock.unlock();
      if (more) cv_.notify_one();
      return;
    }
    for (auto& x : items) {
      if (queue_.size() >= limit_) {
        ++dropped_;
        continue;
      }
      queue_.push_back(std::move(x));
    }
    items.clear();
    lock.unlock();
    cv_.notify_one();
  }

  std::uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  void run() {
    std::vector<T> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !busy_ && (stopping_ || !queue_.empty()); });
        if (queue_.empty()) return;
        batch.swap(queue_);
        busy_ = true;
      }
      work_(batch);
      batch.clear();
      std::lock_guard lock(mu_);
      busy_ = false;
    }
  }

  const std::size_t inline_max_;
  const std::size_t limit_;
  const Work work_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

// A few threads that run f(0) .. f(count - 1), each index once, while the
// caller waits (it has the next batch to lay out); run() returns when all
// are done. Short runs the caller does itself.
class Pool {
 public:
  Pool(const char* name, int threads) {
    for (int i = 0; i < threads; ++i) {
      workers_.emplace_back([this, name] {
        pthread_setname_np(pthread_self(), name);
        loop();
      });
    }
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void run(std::size_t count, const std::function<void(std::size_t)>& f) {
    if (count < 4 || workers_.empty()) {
      for (std::size_t i = 0; i < count; ++i) f(i);
      return;
    }
    {
      std::lock_guard lock(mu_);
      job_ = &f;
      count_ = count;
      next_ = 0;
      active_ = workers_.size();
      ++generation_;
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return active_ == 0; });
    job_ = nullptr;
  }

 private:
  void work(const std::function<void(std::size_t)>& f, std::size_t count) {
    for (;;) {
      const std::size_t i = next_.fetch_add(1);
      if (i >= count) return;
      f(i);
    }
  }
  void loop() {
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(std::size_t)>* job;
      std::size_t count;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        job = job_;
        count = count_;
      }
      work(*job, count);
      std::lock_guard lock(mu_);
      if (--active_ == 0) done_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t active_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tvx::access
