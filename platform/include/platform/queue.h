// Serial queues with their own clock. Every long-lived object of the app and the
// tunnel does its work on one queue; engines take the queue as an interface so
// tests run them on a virtual clock (manual_queue.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace tvx::platform {

// A unit of work: any copyable callable taking nothing, like
// std::function<void()>. One that fits in 48 bytes (a few shared pointers
// and words, what tasks capture) is kept inside, so posting it allocates
// nothing; larger ones go to the heap.
class Task {
 public:
  static constexpr std::size_t kInline = 48;

  Task() noexcept = default;
  Task(std::nullptr_t) noexcept {}  // NOLINT: as std::function
  template <class F, class D = std::decay_t<F>,
            class = std::enable_if_t<!std::is_same_v<D, Task> && std::is_invocable_v<D&>>>
  Task(F&& f) {  // NOLINT: implicit, as std::function
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D> || is_function<D>::value) {
      if (!f) return;
    }
    if constexpr (kFits<D>) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &Inline<D>::ops;
    } else {
      *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
      ops_ = &Heap<D>::ops;
    }
  }
  Task(const Task& o) {
    if (o.ops_) o.ops_->copy(o.buf_, buf_);
    ops_ = o.ops_;
  }
  Task(Task&& o) noexcept { take(o); }
  Task& operator=(const Task& o) {
    if (this != &o) {
      Task copy(o);
      reset();
      take(copy);
    }
    return *this;
  }
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      take(o);
    }
    return *this;
  }
  Task& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  ~Task() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  void operator()() const {
    if (!ops_) throw std::bad_function_call();
    ops_->call(const_cast<unsigned char*>(buf_));
  }

 private:
  struct Ops {
    void (*call)(void*);
    void (*copy)(const void* from, void* to);
    void (*move)(void* from, void* to) noexcept;  // leaves `from` destroyed
    void (*destroy)(void*) noexcept;
  };
  template <class D>
  struct is_function : std::false_type {};
  template <class R, class... A>
  struct is_function<std::function<R(A...)>> : std::true_type {};
  template <class D>
  static constexpr bool kFits = sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
                                std::is_nothrow_move_constructible_v<D>;
  template <class D>
  struct Inline {
    static void call(void* p) { (*static_cast<D*>(p))(); }
    static void copy(const void* from, void* to) { ::new (to) D(*static_cast<const D*>(from)); }
    static void move(void* from, void* to) noexcept {
      ::new (to) D(std::move(*static_cast<D*>(from)));
      static_cast<D*>(from)->~D();
    }
    static void destroy(void* p) noexcept { static_cast<D*>(p)->~D(); }
    static constexpr Ops ops{call, copy, move, destroy};
  };
  template <class D>
  struct Heap {
    static D*& at(void* p) { return *static_cast<D**>(p); }
    static void call(void* p) { (*at(p))(); }
    static void copy(const void* from, void* to) { at(to) = new D(**static_cast<D* const*>(from)); }
    static void move(void* from, void* to) noexcept { at(to) = at(from); }
    static void destroy(void* p) noexcept { delete at(p); }
    static constexpr Ops ops{call, copy, move, destroy};
  };

  void take(Task& o) noexcept {
    if (o.ops_) o.ops_->move(o.buf_, buf_);
    ops_ = o.ops_;
    o.ops_ = nullptr;
  }
  void reset() noexcept {
    if (ops_) ops_->destroy(buf_);
    ops_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char buf_[kInline];
  const Ops* ops_ = nullptr;
};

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

  // As async(), except that a queue with nothing waiting, nothing running,
  // no timer due and nothing done for a while (0.2 ms) may run `task` right
  // here, on the calling thread, as its own task (is_current() holds inside
  // it), and then what it submitted meanwhile: a lone event then costs no
  // thread's wake-up, while a stream keeps the queue's thread working beside
  // the caller. Call it only from a thread that runs no queue's task and
  // holds no lock the task may take.
  virtual void run_or_async(Task task) { async(std::move(task)); }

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
