/*
 * Posts work to the GUI thread through one context object. async queues a call on it; after and
 * repeating fill a Timer record and post arm, which starts a one-shot QTimer there. When that
 * fires, the callback waits again if it woke early, otherwise runs the task and, for a repeating
 * timer, arms the next tick. Posted calls hold the queue weakly, so a pending timer does not keep
 * it alive.
 */
#include "queue/qt_main_queue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <ctime>

namespace tvx::ui {
namespace {

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

// Shared by the caller's handle and the pending callback. cancel may come from another thread,
// hence the atomic; the other fields are filled before posting and then used on the GUI thread.
struct QtMainQueue::Timer : platform::Scheduled {
  std::atomic<bool> off{false};
  std::uint64_t due_ns = 0;
  std::uint64_t interval_ns = 0;  // 0: runs once
  platform::Task task;
  void cancel() override { off.store(true); }
  bool cancelled() const override { return off.load(); }
};

std::shared_ptr<QtMainQueue> QtMainQueue::create() { return std::shared_ptr<QtMainQueue>(new QtMainQueue()); }

QtMainQueue::QtMainQueue() : context_(new QObject()) {
  if (auto* app = QCoreApplication::instance()) context_->moveToThread(app->thread());
}

QtMainQueue::~QtMainQueue() {
  // Pending tasks are dropped with their context. Off the GUI thread the
  // context must die on its own thread, after what is already queued there.
  if (!context_) return;
  if (is_current()) delete context_.data();
  else context_->deleteLater();
}

void QtMainQueue::async(platform::Task task) {
  if (!context_) return;
  QMetaObject::invokeMethod(context_.data(), [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

void QtMainQueue::arm(std::shared_ptr<Timer> t) {
  // Runs on the GUI thread: QTimer needs the thread of its context.
  QPointer<QObject> ctx = context_;
  if (!ctx || t->cancelled()) return;
  std::uint64_t now = monotonic_ns();
  std::uint64_t wait_ns = t->due_ns > now ? t->due_ns - now : 0;
  // Round up so a task never runs before its due time.
  int ms = static_cast<int>(std::min<std::uint64_t>((wait_ns + 999'999) / 1'000'000, 0x7fffffff));
  // A wait of 1,500,000 ns becomes 2 ms. The cap is the largest int, about 24.8 days; a longer
  // wait wakes early and is armed again for the rest.
  QTimer::singleShot(ms, Qt::PreciseTimer, ctx.data(), [this_weak = weak_from_this(), t] {
    if (t->cancelled()) return;
    if (monotonic_ns() < t->due_ns) {
      if (auto self = this_weak.lock()) self->arm(t);
      return;
    }
    if (t->interval_ns == 0) {
      t->off.store(true);
      // Moving the task out frees its captures once it has run, even if the caller keeps the
      // handle.
      auto task = std::move(t->task);
      task();
      return;
    }
    t->task();
    // The task may have cancelled its own timer.
    if (t->cancelled()) return;
    t->due_ns += t->interval_ns;
    // A late tick does not queue up missed ones.
    std::uint64_t now2 = monotonic_ns();
    // With a 10 ms interval, a tick due at 100 that ends at 135 is next due at 135, not 110.
    if (t->due_ns < now2) t->due_ns = now2;
    if (auto self = this_weak.lock()) self->arm(t);
  });
}

std::shared_ptr<platform::Scheduled> QtMainQueue::after(std::chrono::nanoseconds delay, platform::Task task) {
  auto t = std::make_shared<Timer>();
  t->due_ns = monotonic_ns() + static_cast<std::uint64_t>(std::max<std::int64_t>(delay.count(), 0));
  t->task = std::move(task);
  async([weak = weak_from_this(), t] {
    if (auto self = weak.lock()) self->arm(t);
  });
  return t;
}

std::shared_ptr<platform::Scheduled> QtMainQueue::repeating(std::chrono::nanoseconds start,
                                                            std::chrono::nanoseconds interval,
                                                            std::chrono::nanoseconds /*leeway*/,
                                                            platform::Task task) {
  auto t = std::make_shared<Timer>();
  t->due_ns = monotonic_ns() + static_cast<std::uint64_t>(std::max<std::int64_t>(start.count(), 0));
  // At least 1 ns, because 0 marks a timer that runs once.
  t->interval_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(interval.count(), 1));
  t->task = std::move(task);
  async([weak = weak_from_this(), t] {
    if (auto self = weak.lock()) self->arm(t);
  });
  return t;
}

std::uint64_t QtMainQueue::now_ns() const { return monotonic_ns(); }

bool QtMainQueue::is_current() const {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace tvx::ui
