// The app's main queue over Qt's event loop: tasks run on the GUI thread in
// submission order, timers on CLOCK_MONOTONIC. The model and the controllers
// take it as their main queue.
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

#include "platform/queue.h"

namespace tvx::ui {

class QtMainQueue : public platform::Queue, public std::enable_shared_from_this<QtMainQueue> {
 public:
  // Create on the GUI thread, after the QApplication.
  static std::shared_ptr<QtMainQueue> create();
  ~QtMainQueue() override;

  // Safe from any thread.
  void async(platform::Task task) override;
  std::shared_ptr<platform::Scheduled> after(std::chrono::nanoseconds delay, platform::Task task) override;
  std::shared_ptr<platform::Scheduled> repeating(std::chrono::nanoseconds start, std::chrono::nanoseconds interval,
                                                 std::chrono::nanoseconds leeway, platform::Task task) override;
  std::uint64_t now_ns() const override;
  // True on the GUI thread, whether or not inside one of this queue's tasks:
  // everything on that thread is serialised by the one event loop.
  bool is_current() const override;

 private:
  QtMainQueue();
  struct Timer;
  void arm(std::shared_ptr<Timer> t);

  // Lives on the GUI thread; queued calls and timers die with it.
  QPointer<QObject> context_;
};

}  // namespace tvx::ui
