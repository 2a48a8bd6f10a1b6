/*
 * Drives the membership page and its purchase flow over a rig whose core records each request and
 * takes its replies from the test. Showing the page asks for the plans, and the reply fills one
 * panel per tier. A buy press leads to an order request once the main queue runs, and a good reply
 * to that opens the payment sheet. Widgets are found by object name and checked next to the state
 * of the plans object, so the two have to agree at every stage.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "membership/corvane_plans.h"
#include "membership/membership_view.h"
#include "support/model_rig.h"
#include "support/widgets.h"

namespace tvx::ui {
namespace {

using testing::find;
using testing::find_all;
using testing::ModelRig;

// Without an original price the key is left out altogether rather than set to null, so the plan
// looks like one that has no discount.
json::Value item(const char* id, int months, const char* price, json::Value original = nullptr) {
  json::Value v{{"product_id", id}, {"months", months}, {"price", price}};
  if (!original.is_null()) v["original_price"] = original;
  return v;
}

// Both tiers accept any JSON, which lets a test put a malformed element into a list that is
// otherwise good.
json::Value plans_reply(json::Value vip, json::Value svip) {
  return {{"ok", true}, {"data", {{"alipay_plans", {{"vip", std::move(vip)}, {"svip", std::move(svip)}}}}}};
}

const json::Value kTwoTiers = plans_reply({item("win_1mon", 1, "¥30", "¥45"), item("win_3mon", 3, "¥80")},
                                          {item("win_s1mon", 1, "¥60")});

// A failed reply still carries a snapshot under data, so the presence of data alone cannot be
// taken for success.
json::Value error_reply(const char* code, const char* message) {
  return {{"ok", false},
          {"error", {{"code", code}, {"message", message}}},
          {"data", testing::snapshot_with({{"uid", "1"}})}};
}

// Building the rig shows the page and so starts the load: each test begins with one alipay_plans
// request waiting for its answer. The session is set before the view is made.
struct PlansRig : ModelRig {
  std::unique_ptr<MembershipView> view;
  CorvanePlans* plans = nullptr;
  explicit PlansRig(bool signed_in = true) {
    set_session(signed_in ? json::Value{{"uid", "1"}} : json::Value(nullptr));
    PaymentContext context;
    context.main = main;
    context.wall_clock = [this] { return wall(); };
    context.web_page = false;
    view = std::make_unique<MembershipView>(model, context);
    // A raw pointer obtained from the view. Tests that reset the view use only the queue and the
    // core afterwards, not this pointer.
    plans = view->plans();
    view->show();
    main->run_ready();
  }
  QList<QPushButton*> buy_buttons() const { return find_all<QPushButton>(view.get(), "purchaseButton"); }
  // Returns null when no button carries the product id, for instance before the plans have
  // arrived.
  QPushButton* buy(const char* product) const {
    for (auto* b : buy_buttons())
      if (b->property("productId").toString() == QLatin1String(product)) return b;
    return nullptr;
  }
  bool has(const char* name) const { return find(view.get(), name) != nullptr; }
  QString text(const char* name) const {
    auto* l = find<QLabel>(view.get(), name);
    // A missing label yields a marker text, so a comparison fails with a readable message instead
    // of dereferencing null.
    return l ? l->text() : QStringLiteral("<none>");
  }
};

TEST(MembershipPlans, LoadsWhenShownAndListsTheTiers) {
  PlansRig r;
  ASSERT_EQ(r.core->sent.size(), 1u);
  EXPECT_EQ(r.core->sent[0], (json::Value{{"op", "alipay_plans"}}));
  EXPECT_TRUE(r.plans->loading());
  EXPECT_TRUE(r.has("loadingRow"));
  EXPECT_FALSE(r.has("vipPanel"));
  // The footnote does not wait for the plans; it is already there while they load.
  EXPECT_EQ(r.text("footnote"), "付款时以支付宝页面显示的人民币金额为准。");

  r.answer(kTwoTiers);
  EXPECT_FALSE(r.plans->loading());
  EXPECT_FALSE(r.has("loadingRow"));
  EXPECT_FALSE(r.has("failureRow"));
  ASSERT_TRUE(r.has("vipPanel"));
  ASSERT_TRUE(r.has("svipPanel"));
  EXPECT_EQ(find<QLabel>(find(r.view.get(), "vipPanel"), "tierTitle")->text(), "普通会员");
  EXPECT_EQ(find<QLabel>(find(r.view.get(), "svipPanel"), "tierTitle")->text(), "独享会员");

  auto rows = find_all(find(r.view.get(), "vipPanel"), "planRow");
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0]->property("productId").toString(), "win_1mon");
  EXPECT_EQ(find<QLabel>(rows[0], "monthsLabel")->text(), "1 个月");
  EXPECT_EQ(find<QLabel>(rows[0], "priceLabel")->text(), "¥30");
  // The struck-out label exists only for a plan that came with an original price: win_1mon has
  // ¥45, while win_3mon has none and so no label.
  auto* original = find<QLabel>(rows[0], "originalPrice");
  ASSERT_TRUE(original);
  EXPECT_EQ(original->text(), "¥45");
  EXPECT_TRUE(original->font().strikeOut());
  EXPECT_FALSE(find(rows[1], "originalPrice"));
  EXPECT_EQ(r.buy("win_3mon")->text(), "支付宝支付");
  // The visible text is the same on every idle button, so the accessible name adds tier, months
  // and price to tell them apart.
  EXPECT_EQ(r.buy("win_3mon")->accessibleName(), "普通会员 3 个月 ¥80 支付宝支付");
}

TEST(MembershipPlans, LoadOutcomes) {
  struct Case {
    const char* name;
    json::Value reply;
    bool vip_panel, svip_panel, failure, retry;
  };
  // Two empty lists are a valid answer and show no failure. A single bad element, the 5, drops the
  // whole vip tier but leaves svip alone. Plans count only in a reply that is ok, and an ok reply
  // without them is a failure.
  const Case cases[] = {
      {"both lists empty", plans_reply(json::Value::array(), json::Value::array()), false, false, false, false},
      {"one non-object element takes its tier", plans_reply({item("win_1mon", 1, "¥30"), 5}, {item("win_s1mon", 1, "¥60")}),
       false, true, false, false},
      {"error reply", error_reply("ALIPAY_PLANS", "暂时没有可购买的套餐，请稍后重试。"), false, false, true, true},
      {"ok without plans", {{"ok", true}, {"data", {{"x", 1}}}}, false, false, true, true},
      {"plans but not ok", {{"ok", false}, {"data", kTwoTiers["data"]}}, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlansRig r;
    r.answer(c.reply);
    EXPECT_EQ(r.has("vipPanel"), c.vip_panel);
    EXPECT_EQ(r.has("svipPanel"), c.svip_panel);
    EXPECT_EQ(r.has("failureRow"), c.failure);
    EXPECT_EQ(r.has("retryButton"), c.retry);
    if (c.failure) {
      // Two of the failing replies carry no message at all and still lead to this text, so it is
      // the page's own wording.
      EXPECT_EQ(r.text("failureLabel"), "暂时没有可购买的套餐，请稍后重试。");
    }
    EXPECT_FALSE(r.model->banner()) << "payment replies never reach the banner";
  }
}

TEST(MembershipPlans, RetryLoadsAgainAndAFailedReloadKeepsThePlans) {
  PlansRig r;
  r.answer(error_reply("IO", "x"));
  find<QPushButton>(r.view.get(), "retryButton")->click();
  EXPECT_EQ(r.core->ops(), (std::vector<std::string>{"alipay_plans", "alipay_plans"}));
  EXPECT_FALSE(r.has("failureRow")) << "a load clears the failure when it starts";
  EXPECT_TRUE(r.has("loadingRow"));
  r.answer(kTwoTiers);
  EXPECT_EQ(r.plans->vip().size(), 2u);

  // Called directly because the button is gone once plans are listed. The failed reload must leave
  // the old plans in place and show the failure beside them.
  r.plans->retry();
  r.answer(error_reply("IO", "x"));
  EXPECT_EQ(r.plans->vip().size(), 2u);
  EXPECT_TRUE(r.has("vipPanel"));
  EXPECT_TRUE(r.has("failureRow"));
  EXPECT_FALSE(r.has("retryButton")) << "no retry while plans are listed";
}

TEST(MembershipPlans, PurchaseWithoutSessionOpensSignInAndSendsNothing) {
  // A signed-out page still loads and lists the plans; a session matters only when something is
  // bought.
  PlansRig r(false);
  r.answer(kTwoTiers);
  r.buy("win_1mon")->click();
  r.main->run_ready();
  EXPECT_TRUE(r.model->show_login());
  EXPECT_EQ(r.core->ops(), std::vector<std::string>{"alipay_plans"});
}

TEST(MembershipPlans, PurchaseCreatesTheOrderAndOpensThePaymentSheet) {
  PlansRig r;
  r.answer(kTwoTiers);
  r.buy("win_3mon")->click();
  r.main->run_ready();
  ASSERT_EQ(r.core->sent.size(), 2u);
  // Only the product id goes out. The amount shown later comes from the reply, not from the price
  // in the list.
  EXPECT_EQ(r.core->sent[1], (json::Value{{"op", "create_alipay_order"}, {"product_id", "win_3mon"}}));
  EXPECT_EQ(r.plans->creating(), "win_3mon");
  // One order at a time: every buy button is disabled while one is being created, but only the
  // pressed one swaps its text for a spinner.
  for (auto* b : r.buy_buttons()) EXPECT_FALSE(b->isEnabled()) << b->property("productId").toString().toStdString();
  EXPECT_TRUE(find(r.buy("win_3mon"), "purchaseSpinner"));
  EXPECT_FALSE(find(r.buy("win_1mon"), "purchaseSpinner"));
  EXPECT_TRUE(r.buy("win_3mon")->text().isEmpty());

  r.answer({{"ok", true},
            {"data", {{"alipay_order", {{"id", "o-7"}, {"product_id", "win_3mon"}, {"amount", "80.00"}, {"page", "<form></form>"}}}}}});
  EXPECT_FALSE(r.plans->creating());
  ASSERT_TRUE(r.plans->order());
  // The title is put together from the tier and months of the plan, as the reply holds only the
  // product id. The amount is kept as sent, and the sheet adds the ¥ sign.
  EXPECT_EQ(*r.plans->order(), (AlipayOrder{"o-7", "普通会员 · 3 个月", "80.00", "<form></form>"}));
  AlipaySheet* sheet = r.plans->sheet();
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(find<QLabel>(sheet, "amountLabel")->text(), "¥80.00");
  EXPECT_EQ(find<QLabel>(sheet, "orderTitle")->text(), "普通会员 · 3 个月");
  for (auto* b : r.buy_buttons()) EXPECT_TRUE(b->isEnabled());

  // Closing the sheet clears the order and loads nothing.
  sheet->cancel_button()->click();
  // Lets the closing finish before the order and the sheet pointer are read.
  testing::settle();
  EXPECT_FALSE(r.plans->order());
  EXPECT_FALSE(r.plans->sheet());
  // A refresh_status follows the order, but there is no second alipay_plans: the plans already
  // listed stay in use.
  EXPECT_EQ(r.core->ops(), (std::vector<std::string>{"alipay_plans", "create_alipay_order", "refresh_status"}));
}

TEST(MembershipPlans, FailedOrderKeepsThePlansAndTheNextPurchaseClearsTheLine) {
  // The last two replies are ok yet unusable: one has its amount as the number 80 instead of a
  // string, the other lacks the page. All three must end in the same line, whatever message the
  // reply carried.
  const json::Value failures[] = {
      error_reply("NEED_SESSION", "请先登录"),
      {{"ok", true}, {"data", {{"alipay_order", {{"id", "o"}, {"amount", 80}, {"page", "<p/>"}}}}}},
      {{"ok", true}, {"data", {{"alipay_order", {{"id", "o"}, {"amount", "80"}}}}}},
  };
  for (const auto& reply : failures) {
    SCOPED_TRACE(reply.dump());
    PlansRig r;
    r.answer(kTwoTiers);
    r.buy("win_1mon")->click();
    r.main->run_ready();
    r.answer(reply);
    EXPECT_EQ(r.text("failureLabel"), "暂时无法创建支付宝订单，请稍后重试。");
    EXPECT_FALSE(r.has("retryButton"));
    EXPECT_TRUE(r.has("vipPanel"));
    EXPECT_FALSE(r.plans->sheet());
    EXPECT_FALSE(r.model->banner());
    for (auto* b : r.buy_buttons()) EXPECT_TRUE(b->isEnabled());
    r.buy("win_s1mon")->click();
    // Checked without running the main queue: the old failure goes away with the press itself,
    // before any new reply.
    EXPECT_FALSE(r.has("failureRow"));
  }
}

// The page is destroyed while its first request is still open. The late reply must not reach the
// deleted view.
TEST(MembershipPlans, ReplyAfterThePageWentAwayChangesNothing) {
  PlansRig r;
  r.view.reset();
  r.answer(kTwoTiers);  // no crash, nothing to update
  EXPECT_EQ(r.core->ops(), std::vector<std::string>{"alipay_plans"});
}

TEST(MembershipPlans, OrderIsAskedForEvenWhenThePageWentAwayAfterThePress) {
  PlansRig r;
  r.answer(kTwoTiers);
  r.buy("win_1mon")->click();
  // The page goes away between the press and the run of the queue, so the queued purchase must not
  // depend on the view to send its request.
  r.view.reset();
  r.main->run_ready();
  EXPECT_EQ(r.core->ops(), (std::vector<std::string>{"alipay_plans", "create_alipay_order"}));
  r.answer({{"ok", true},
            {"data", {{"alipay_order", {{"id", "o"}, {"amount", "30"}, {"page", "<p/>"}}}}}});  // nothing to show it in
}

// The plans are never answered here, so the heading, the detail text and both links must be
// present while the page is still loading.
TEST(MembershipView, HeadingAndLinks) {
  PlansRig r;
  QStringList texts;
  for (auto* b : r.view->findChildren<QPushButton*>()) texts << b->text();
  EXPECT_TRUE(texts.contains("服务条款"));
  EXPECT_TRUE(texts.contains("隐私政策"));
  EXPECT_EQ(membership_detail_text(), "用支付宝扫码开通会员。会员会加到当前登录的 Tolvex 账号。");
  QStringList labels;
  for (auto* l : r.view->findChildren<QLabel*>()) labels << l->text();
  EXPECT_TRUE(labels.contains("会员"));
  EXPECT_TRUE(labels.contains(QString::fromStdString(membership_detail_text())));
}

}  // namespace
}  // namespace tvx::ui
