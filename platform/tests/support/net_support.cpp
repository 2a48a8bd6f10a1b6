/*
 * Runs queued work on a dedicated thread, and gives tests a private network and shell commands.
 * Tasks wait in a map ordered by due time; the thread takes the first one, releases the lock while
 * it runs, and puts a repeating one back afterwards. One mutex guards the map and the stop flag,
 * and a condition variable wakes the thread when either changes.
 */
#include "support/net_support.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

namespace tvx::platform::testing {
namespace {

class ThreadQueue : public Queue, public std::enable_shared_from_this<ThreadQueue> {
  // Shared by the caller and the queue. The flag is atomic because cancel may come from another
  // thread without the queue's lock. Cancelling does not remove the item: it is dropped when its
  // time comes. A zero interval means it runs once.
  struct Item : Scheduled {
    std::atomic<bool> off{false};
    Task task;
    std::chrono::nanoseconds interval{0};
    void cancel() override { off = true; }
    bool cancelled() const override { return off; }
  };
  using Clock = std::chrono::steady_clock;

 public:
  ThreadQueue() : thread_([this] { run(); }) {}
  ~ThreadQueue() override {
    {
      // Set under the lock, so the thread cannot test the flag, miss the notification and then
      // sleep.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void async(Task task) override { add(Clock::now(), std::move(task), {}); }
  std::shared_ptr<Scheduled> after(std::chrono::nanoseconds delay, Task task) override {
    return add(Clock::now() + delay, std::move(task), {});
  }
  std::shared_ptr<Scheduled> repeating(std::chrono::nanoseconds start, std::chrono::nanoseconds interval,
                                       std::chrono::nanoseconds, Task task) override {
    return add(Clock::now() + start, std::move(task), interval);
  }
  std::uint64_t now_ns() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
  bool is_current() const override { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  std::shared_ptr<Item> add(Clock::time_point due, Task task, std::chrono::nanoseconds interval) {
    auto item = std::make_shared<Item>();
    item->task = std::move(task);
    item->interval = interval;
    {
      std::lock_guard lock(mu_);
      // The sequence number breaks ties: two tasks due at the same instant run in the order they
      // were added.
      items_.emplace(std::make_pair(due, seq_++), item);
    }
    cv_.notify_all();
    return item;
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (items_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = items_.begin();
      if (it->first.first > Clock::now()) {
        // A notification ends this wait early, and the loop then looks at the front again, since
        // the new item may be due sooner.
        cv_.wait_until(lock, it->first.first);
        continue;
      }
      auto item = it->second;
      items_.erase(it);
      if (item->off) continue;
      // Released so that the task can add work to this queue without deadlock.
      lock.unlock();
      item->task();
      lock.lock();
      // The next run counts from the end of this one: a 10 ms interval and a 4 ms task start about
      // 14 ms apart, so slow runs do not pile up. A task that cancels itself is not put back.
      if (item->interval.count() > 0 && !item->off) items_.emplace(std::make_pair(Clock::now() + item->interval, seq_++), item);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::pair<Clock::time_point, std::uint64_t>, std::shared_ptr<Item>> items_;
  std::uint64_t seq_ = 0;
  bool stop_ = false;
  // Declared last because the thread starts in the constructor and uses the members above at once.
  std::thread thread_;
};

// A new network namespace starts with lo down. The flags are read first so that only IFF_UP is
// added and the others stay as they were.
std::optional<std::string> set_lo_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> err;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  ::close(s);
  return err;
}

}  // namespace

std::shared_ptr<Queue> make_thread_queue() { return std::make_shared<ThreadQueue>(); }

std::optional<std::string> enter_private_network() {
  // The first result is kept, failure included. A later call from another thread gets the same
  // answer but does not move that thread.
  static std::optional<std::string> why = [] () -> std::optional<std::string> {
    if (::geteuid() != 0) return std::string("needs root for a private network namespace");
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return set_lo_up();
  }();
  return why;
}

int sh(const std::string& command) {
  const int rc = std::system(command.c_str());
  // A command ended by a signal, or a failure of system itself, gives -1, which no exit status can
  // equal.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string sh_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A command that could not be started and one that printed nothing both give an empty string;
  // the exit status is dropped.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace tvx::platform::testing
