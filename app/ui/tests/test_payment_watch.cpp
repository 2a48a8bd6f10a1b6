/*
 * Drives the watch that asks again and again whether an order has been paid, on a hand-moved clock
 * and with hand-given answers. A check is sent three seconds after the start and after each
 * answer, until the order is paid, the time runs out or the watch is stopped. Manual checks use
 * the same request but also leave a note for the user. The tests count requests by their op,
 * because a paid answer sends a status refresh as well.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "payment/payment_watch.h"
#include "support/model_rig.h"

namespace tvx::ui {
namespace {

using namespace std::chrono_literals;
using testing::ModelRig;

const json::Value kPaid{{"ok", true}, {"data", {{"alipay_paid", {{"order_id", "o1"}, {"paid", true}}}}}};
const json::Value kUnpaid{{"ok", true}, {"data", {{"alipay_paid", {{"order_id", "o1"}, {"paid", false}}}}}};
// Carries a session snapshot but no alipay_paid, so it tells nothing about the payment.
const json::Value kError{{"ok", false},
                         {"error", {{"code", "NEED_SESSION"}, {"message", "请先登录"}}},
                         {"data", testing::snapshot_with({{"uid", "1"}})}};

// Connects the watch to the rig's model, queue and wall clock. The last two callbacks keep a
// pointer to the rig, so the rig must outlive any use of them.
struct WatchRig : ModelRig {
  std::shared_ptr<PaymentWatch> watch;
  int changes = 0;
  WatchRig() {
    set_session({{"uid", "1"}});
    PaymentWatch::Options o;
    o.order_id = "o1";
    o.payment = [m = model](json::Value r, app::CoreClient::ReplyHandler h) { m->payment(std::move(r), std::move(h)); };
    o.refresh_status = [m = model] { m->refresh_status(); };
    o.main = main;
    o.wall_clock = [this] { return wall(); };
    o.on_change = [this] { ++changes; };
    watch = PaymentWatch::create(std::move(o));
  }
  std::size_t sent(const std::string& op) const {
    std::size_t n = 0;
    // The comparison adds 1 for each matching op and 0 for the others.
    for (const auto& o : core->ops()) n += o == op;
    return n;
  }
};

TEST(PaymentWatch, FirstCheckThreeSecondsAfterStartThenThreeSecondsAfterEachAnswer) {
  WatchRig r;
  r.watch->start();
  r.main->advance(2999ms);
  EXPECT_TRUE(r.core->sent.empty());
  r.main->advance(1ms);
  ASSERT_EQ(r.core->sent.size(), 1u);
  EXPECT_EQ(r.core->sent[0], (json::Value{{"op", "alipay_order_paid"}, {"order_id", "o1"}}));
  EXPECT_TRUE(r.watch->checking());
  // A slow answer: the next check counts from the answer, not from the last check.
  r.main->advance(10s);
  // The first check went out at 3 s and is still open at 13 s, so no other is sent. The answer
  // comes at 13 s and the next check at 16 s.
  EXPECT_EQ(r.core->sent.size(), 1u);
  r.answer(kUnpaid);
  EXPECT_FALSE(r.watch->checking());
  EXPECT_FALSE(r.watch->note()) << "automatic checks never set a note";
  r.main->advance(2999ms);
  EXPECT_EQ(r.core->sent.size(), 1u);
  r.main->advance(1ms);
  EXPECT_EQ(r.core->sent.size(), 2u);
  r.answer(kError);
  EXPECT_FALSE(r.watch->note());
  EXPECT_FALSE(r.model->busy()) << "payment checks are untracked";
  EXPECT_FALSE(r.model->banner());
}

TEST(PaymentWatch, PaidAnswerEndsTheWatchAndRefreshesTheStatus) {
  WatchRig r;
  r.watch->start();
  r.main->advance(3s);
  r.answer(kPaid);
  EXPECT_TRUE(r.watch->paid());
  EXPECT_EQ(r.sent("refresh_status"), 1u);
  // Answers the refresh, so that the quiet minute that follows is due to the paid state and not to
  // an open request.
  r.answer({{"ok", true}, {"data", testing::snapshot_with({{"uid", "1"}})}});
  r.main->advance(60s);
  EXPECT_EQ(r.sent("alipay_order_paid"), 1u);
  r.watch->check_now();
  EXPECT_EQ(r.sent("alipay_order_paid"), 1u) << "no check once paid";
}

TEST(PaymentWatch, ManualChecksSetNotesAndOverlapsAreDropped) {
  struct Case {
    json::Value reply;
    const char* note;
  };
  const Case cases[] = {
      {kUnpaid, "还没有收到付款。付款后通常几秒内到账。"},
      {kError, "暂时无法查询付款结果，请稍后重试。"},
      {{{"ok", false}, {"error", {{"code", "NO_CLIENT"}}}}, "暂时无法查询付款结果，请稍后重试。"},
  };
  for (const auto& c : cases) {
    WatchRig r;
    r.watch->start();
    r.watch->check_now();
    // Dropped, not queued: one answer is enough to finish, and no second request follows it.
    r.watch->check_now();
    EXPECT_EQ(r.sent("alipay_order_paid"), 1u) << "a second press while checking sends nothing";
    // The automatic check due now finds a check running and is dropped too.
    r.main->advance(3s);
    EXPECT_EQ(r.sent("alipay_order_paid"), 1u);
    r.answer(c.reply);
    ASSERT_TRUE(r.watch->note());
    EXPECT_EQ(*r.watch->note(), c.note);
    EXPECT_FALSE(r.model->banner());
  }
}

TEST(PaymentWatch, ExpiresAfterNineHundredSecondsOfWallTime) {
  WatchRig r;
  r.watch->start();
  int checks = 0;
  // Each pass takes 3 s and is answered at once, so 300 passes make 900 s. The limit of 1000 ends
  // the loop if the watch never expires.
  while (!r.watch->note() && checks < 1000) {
    r.main->advance(3s);
    if (r.core->pending.empty()) break;
    ++checks;
    r.answer(kUnpaid);
  }
  EXPECT_EQ(checks, 300);
  ASSERT_TRUE(r.watch->note());
  EXPECT_EQ(*r.watch->note(), "二维码可能已过期。请关闭后重新选择套餐。");
  r.main->advance(60s);
  EXPECT_EQ(r.sent("alipay_order_paid"), 300u) << "nothing restarts the watch";
  // The user can still find the order paid.
  r.watch->check_now();
  r.answer(kPaid);
  EXPECT_TRUE(r.watch->paid());
}

TEST(PaymentWatch, StoppedBeforeTheFirstCheckSendsNothing) {
  WatchRig r;
  r.watch->start();
  r.main->advance(2s);
  // Stops at 2 s, one second before the first check is due.
  r.watch->stop();
  r.main->advance(30s);
  EXPECT_TRUE(r.core->sent.empty());
}

TEST(PaymentWatch, CheckInFlightWhenStoppedStillRefreshesOnPaidButChangesNothingShown) {
  WatchRig r;
  r.watch->start();
  r.main->advance(3s);
  ASSERT_EQ(r.core->pending.size(), 1u);
  r.watch->stop();
  std::weak_ptr<PaymentWatch> weak = r.watch;
  // From here the test holds only the weak pointer, while the request is still open.
  r.watch.reset();
  // Read after stop(), so a change reported by the stop itself is not counted.
  int before = r.changes;
  r.answer(kPaid);
  EXPECT_EQ(r.changes, before);
  EXPECT_EQ(r.sent("refresh_status"), 1u);
  r.main->advance(30s);
  EXPECT_EQ(r.sent("alipay_order_paid"), 1u);
  // Neither the answered request nor a timer may keep the watch alive.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tvx::ui
