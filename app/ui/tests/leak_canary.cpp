// A leak of ours made where our UI code runs: in a lambda handed to a QTimer,
// inside Qt's event loop, so Qt's frames are on the allocation's stack. The
// UI tests' leak suppressions must not hide it: this program must end with
// LeakSanitizer's report (its ctest entry expects it to fail).
#include <gtest/gtest.h>

#include <QObject>
#include <QTimer>

#include "support/event_loop.h"

namespace {

TEST(LeakCanary, LeakInATimerCallbackIsReported) {
  bool ran = false;
  QTimer::singleShot(0, [&ran] {
    // Dropped without a parent or a delete.
    auto* orphan = new QObject();
    orphan->setObjectName("leak canary");
    ran = true;
  });
  ASSERT_TRUE(tvx::ui::testing::spin_until([&] { return ran; }, 30000));
}

}  // namespace
