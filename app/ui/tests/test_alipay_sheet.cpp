/*
 * Drives the payment sheet through its life: waiting, checking the order, paid, expired or closed.
 * SheetRig joins the sheet to a real model, a scripted core and a virtual clock, so a test
 * advances the clock or clicks, then answers the request this sent, then reads the note and
 * buttons. The AlipayPage tests leave the sheet out and check which navigations are let through,
 * first on the coordinator alone and then in the real web engine, which needs real time and Qt's
 * event loop.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWebEnginePage>

#include "look/symbols.h"
#include "payment/alipay_page.h"
#include "payment/alipay_sheet.h"
#include "support/event_loop.h"
#include "support/model_rig.h"
#include "support/widgets.h"

namespace tvx::ui {
namespace {

using namespace std::chrono_literals;
using testing::find;
using testing::ModelRig;

// Replies to alipay_order_paid; their order_id is the one in kOrder.
const json::Value kPaid{{"ok", true}, {"data", {{"alipay_paid", {{"order_id", "o1"}, {"paid", true}}}}}};
const json::Value kUnpaid{{"ok", true}, {"data", {{"alipay_paid", {{"order_id", "o1"}, {"paid", false}}}}}};
const AlipayOrder kOrder{"o1", "独享会员 · 12 个月", "298.00", "<form action=\"https://pay.example/\"></form>"};

// The sheet is a member of the derived struct, so it is destroyed before the model, core and queue
// it was built on.
struct SheetRig : ModelRig {
  std::unique_ptr<AlipaySheet> sheet;
  // Only the test that reaches for alipay_page() turns web_page on.
  explicit SheetRig(bool web_page = false) {
    set_session({{"uid", "1"}});
    PaymentContext context;
    context.main = main;
    context.domains = {"tolvex.test", "pay.example"};
    context.web_page = web_page;
    sheet = std::make_unique<AlipaySheet>(model, kOrder, context);
    sheet->show();
    // Runs what is already due without moving the clock, so a test's first advance counts from the
    // moment the sheet was shown.
    main->run_ready();
  }
  std::size_t sent(const std::string& op) const {
    std::size_t n = 0;
    for (const auto& o : core->ops()) n += o == op;
    return n;
  }
  QString note() const { return find<QLabel>(sheet.get(), "noteLabel")->text(); }
  bool shown(QWidget* w) const { return testing::shown_in(w, sheet.get()); }
};

TEST(AlipaySheet, WaitsThenShowsSuccessOnAPaidAnswer) {
  SheetRig r;
  EXPECT_EQ(find<QLabel>(r.sheet.get(), "amountLabel")->text(), "¥298.00");
  EXPECT_EQ(find<QLabel>(r.sheet.get(), "orderTitle")->text(), "独享会员 · 12 个月");
  EXPECT_EQ(r.note(), "等待付款…");
  EXPECT_TRUE(r.shown(r.sheet->cancel_button()));
  EXPECT_TRUE(r.shown(r.sheet->paid_button()));
  EXPECT_FALSE(r.shown(r.sheet->done_button()));
  EXPECT_EQ(r.sheet->page_area()->size(), QSize(860, 520));

  // The first automatic check is due three seconds after the sheet opens, not at once.
  r.main->advance(3s);
  ASSERT_EQ(r.sent("alipay_order_paid"), 1u);
  EXPECT_EQ(r.core->sent.back(), (json::Value{{"op", "alipay_order_paid"}, {"order_id", "o1"}}));
  EXPECT_FALSE(r.sheet->paid_button()->isEnabled()) << "disabled while a check runs";
  r.answer(kUnpaid);
  EXPECT_TRUE(r.sheet->paid_button()->isEnabled());
  EXPECT_EQ(r.note(), "等待付款…") << "automatic checks stay silent";

  // answer() takes the front of the pending queue, so the clock must first reach the next check,
  // three seconds on.
  r.main->advance(3s);
  r.answer(kPaid);
  EXPECT_TRUE(r.sheet->paid());
  EXPECT_EQ(r.sheet->page_area()->currentWidget()->objectName(), "paidContent");
  EXPECT_EQ(find<QLabel>(r.sheet.get(), "paidText")->text(), "付款成功，会员已开通。");
  EXPECT_EQ(symbol_of(find(r.sheet.get(), "paidSymbol")), "checkmark.seal.fill");
  EXPECT_TRUE(r.shown(r.sheet->done_button()));
  EXPECT_FALSE(r.shown(r.sheet->cancel_button()));
  EXPECT_FALSE(r.shown(r.sheet->paid_button()));
  EXPECT_FALSE(r.shown(find(r.sheet.get(), "noteLabel")));
  // The paid answer itself asks for the refresh, before anyone closes the sheet.
  EXPECT_EQ(r.sent("refresh_status"), 1u);
  EXPECT_TRUE(r.sheet->isVisible()) << "never closes by itself";

  // Closing asks again; the model drops it while the first refresh is busy.
  r.sheet->done_button()->click();
  EXPECT_FALSE(r.sheet->isVisible());
  EXPECT_EQ(r.sent("refresh_status"), 1u);
}

TEST(AlipaySheet, PaidButtonChecksOnceAndShowsWhatItFound) {
  struct Case {
    json::Value reply;
    const char* note;
  };
  const Case cases[] = {
      {kUnpaid, "还没有收到付款。付款后通常几秒内到账。"},
      {{{"ok", false},
        {"error", {{"code", "NEED_SESSION"}, {"message", "请先登录"}}},
        {"data", testing::snapshot_with({{"uid", "1"}})}},
       "暂时无法查询付款结果，请稍后重试。"},
  };
  for (const auto& c : cases) {
    SheetRig r;
    r.sheet->paid_button()->click();
    // The second click comes while the first check is unanswered and must not send another query.
    r.sheet->paid_button()->click();
    r.main->run_ready();
    EXPECT_EQ(r.sent("alipay_order_paid"), 1u);
    EXPECT_FALSE(r.sheet->paid_button()->isEnabled());
    r.answer(c.reply);
    EXPECT_EQ(r.note(), c.note);
    // A failed check is told in the sheet's note alone; the error's own message must not also
    // appear as the model's banner.
    EXPECT_FALSE(r.model->banner());
  }
}

TEST(AlipaySheet, ClosedBeforeTheFirstCheckSendsNoQueryButRefreshes) {
  SheetRig r;
  // One second short of the first check. The 30 seconds after closing would hold ten more, so a
  // timer that outlived the sheet would show up in ops().
  r.main->advance(2s);
  r.sheet->cancel_button()->click();
  EXPECT_FALSE(r.sheet->isVisible());
  r.main->advance(30s);
  EXPECT_EQ(r.core->ops(), std::vector<std::string>{"refresh_status"});
}

TEST(AlipaySheet, OnlyCancelClosesItBeforePayment) {
  SheetRig r;
  // The order matters: the refused close and Return must leave the sheet open for the next step,
  // and Escape comes last because it really closes it.
  EXPECT_FALSE(r.sheet->close()) << "the window's close button is refused";
  EXPECT_TRUE(r.sheet->isVisible());
  QTest::keyClick(r.sheet.get(), Qt::Key_Return);
  EXPECT_TRUE(r.sheet->isVisible()) << "Return has no default action before payment";
  QTest::keyClick(r.sheet.get(), Qt::Key_Escape);
  EXPECT_FALSE(r.sheet->isVisible()) << "Escape is 取消";
  EXPECT_EQ(r.sent("refresh_status"), 1u);
}

TEST(AlipaySheet, ExpiryNoteAfterNineHundredSeconds) {
  SheetRig r;
  // At one check every three seconds, 900 seconds take about 300 rounds; the cap of 400 allows
  // 1200.
  for (int i = 0; i < 400; ++i) {
    r.main->advance(3s);
    // No request after a step means the checks have stopped. It also keeps answer() from taking
    // from an empty queue.
    if (r.core->pending.empty()) break;
    r.answer(kUnpaid);
  }
  EXPECT_EQ(r.note(), "二维码可能已过期。请关闭后重新选择套餐。");
  EXPECT_TRUE(r.sheet->isVisible());
}

TEST(AlipaySheet, GatewayReturnToTheServiceIsAManualCheck) {
  SheetRig r(true);
  ASSERT_TRUE(r.sheet->alipay_page());
  // The navigation is refused, yet it starts a check at once, with no clock advance. An unpaid
  // answer then gives the same note as a click on the paid button, where an automatic check would
  // stay silent.
  EXPECT_FALSE(r.sheet->alipay_page()->coordinator().decide({QUrl("https://www.tolvex.test/return"), true, true}));
  r.main->run_ready();
  EXPECT_EQ(r.sent("alipay_order_paid"), 1u);
  r.answer(kUnpaid);
  EXPECT_EQ(r.note(), "还没有收到付款。付款后通常几秒内到账。");
}

TEST(AlipayPage, CoordinatorCallsBackOnTheServiceReturnOnly) {
  int returns = 0;
  AlipayPageCoordinator c([&] { ++returns; }, {"tolvex.test", "pay.example"});
  EXPECT_FALSE(c.decide({QUrl("https://www.tolvex.test/done"), true, true}));
  EXPECT_EQ(returns, 1);
  // Plain http to the same host is refused too, but does not count as a return, so the counter
  // stays at 1.
  EXPECT_FALSE(c.decide({QUrl("http://www.tolvex.test/done"), true, true}));
  EXPECT_TRUE(c.decide({QUrl("https://qr.pay.example/"), true, true}));
  EXPECT_EQ(returns, 1);
  // Detaching cuts the callback but not the policy: the same address is still refused and the
  // counter no longer moves.
  c.detach();
  EXPECT_FALSE(c.decide({QUrl("https://www.tolvex.test/done"), true, true}));
  EXPECT_EQ(returns, 1);
}

// The real engine: our document loads, its links go through the policy.
TEST(AlipayPage, EngineLoadsTheDocumentAndRoutesNavigations) {
  int returns = 0;
  AlipayPage page(
      "<a id=\"ret\" href=\"https://www.tolvex.test/return\">r</a><a id=\"away\" href=\"https://elsewhere.test/\">a</a>"
      "<a id=\"win\" target=\"_blank\" href=\"https://pay.example/x\">w</a><p id=\"t\">扫码</p>",
      [&] { ++returns; }, {"tolvex.test", "pay.example"});
  page.resize(400, 300);
  page.show();
  EXPECT_TRUE(page.profile()->isOffTheRecord());
  EXPECT_TRUE(page.profile()->httpUserAgent().endsWith(QStringLiteral(" Version/18.0 Safari/605.1.15")));
  EXPECT_DOUBLE_EQ(page.page()->zoomFactor(), 0.85);

  QString body;
  // The script yields an empty string until our paragraph exists, so it is asked again until the
  // text matches; a blank page cannot pass. Each result arrives through the event loop, hence the
  // inner wait.
  bool loaded = testing::spin_until([&] {
    bool done = false;
    page.page()->runJavaScript(QStringLiteral("document.getElementById('t') ? document.getElementById('t').textContent : ''"),
                               [&](const QVariant& v) {
                                 body = v.toString();
                                 done = true;
                               });
    testing::spin_until([&] { return done; }, 5000);
    return body == QStringLiteral("扫码");
  });
  ASSERT_TRUE(loaded);
  // Taken only after the load, as the address that must still stand once the links have been
  // clicked.
  QUrl before = page.page()->url();

  for (const char* id : {"ret", "away", "win"})
    page.page()->runJavaScript(QStringLiteral("document.getElementById('%1').click()").arg(QLatin1String(id)));
  ASSERT_TRUE(testing::spin_until([&] { return returns == 1; }, 15000));
  // The count can reach 1 before the other two clicks are handled; this gives a wrong navigation
  // or a second callback time to appear.
  testing::spin_for(300);
  EXPECT_EQ(returns, 1);
  EXPECT_EQ(page.page()->url(), before) << "nothing else loaded into the page";
}

}  // namespace
}  // namespace tvx::ui
