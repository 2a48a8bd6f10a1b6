/*
 * Drives ProfileView and AccountSummary against a rigged model and checks what the user would see
 * and what reaches the core. A test puts a session document into the model, builds the view, then
 * finds widgets by object name and compares their texts, states and sizes. Clicks are judged by
 * their effect: flags set in the model, or operation names recorded by the core. The clock is
 * passed in as a function returning a fixed time, so expiry texts do not depend on the day of the
 * run. The later tests show the widgets and measure fonts, pixels and dialog sizes.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "look/divider.h"
#include "look/fonts.h"
#include "look/palette.h"
#include "look/symbols.h"
#include "profile/account_summary.h"
#include "profile/profile_view.h"
#include "support/model_rig.h"
#include "support/pixels.h"
#include "support/widgets.h"

namespace tvx::ui {
namespace {

using testing::find;
using testing::ModelRig;

// The session's expire_time is 2,100,000,000, so against this clock the membership has 100,000,000
// seconds left, about 1157 days.
const WallTime kNow{std::chrono::seconds(2'000'000'000)};

// Each call returns a fresh document, so a test can edit its own without touching the others. The
// null email means no email row, and the phone's last four digits are what the masked "+86 ••••
// 5678" keeps.
json::Value phone_session() {
  return {{"uid", "10086"},
          {"login_type", 1},
          {"login_type_name", "手机登录"},
          {"is_expire", false},
          {"expire_time", 2'100'000'000},
          {"vip_type", 2},
          {"vip_type_name", "独享会员"},
          {"has_token", true},
          {"email", nullptr},
          {"country_code", "86"},
          {"phone", "13800005678"}};
}

// Building is a separate step so that a test can set the session before the view first reads the
// model. The view is a member of the derived struct and is therefore destroyed before the base
// that holds the model.
struct ProfileRig : ModelRig {
  std::unique_ptr<ProfileView> view;
  void build() { view = std::make_unique<ProfileView>(model, nullptr, [] { return kNow; }); }
  QString text(const char* name) const {
    auto* l = find<QLabel>(view.get(), name);
    return l ? l->text() : QStringLiteral("<none>");
  }
  QPushButton* button(const char* name) const { return find<QPushButton>(view.get(), name); }
  // A row that does not exist and a row that is hidden both count as not shown. Visibility is
  // judged relative to the view, because most tests never show it and isVisible() would then be
  // false throughout.
  bool row_shown(const char* name) const {
    auto* w = find(view.get(), name);
    return w && testing::shown_in(w, view.get());
  }
};

TEST(ProfileView, SignedOutShowsTheSignInPromptAndNoAccountActions) {
  ProfileRig r;
  r.set_session(nullptr);
  r.build();
  EXPECT_EQ(r.text("accountTitle"), "尚未登录");
  EXPECT_EQ(r.text("accountDetail"), "登录后查看会员和加速权益。");
  ASSERT_TRUE(r.button("signInButton"));
  EXPECT_TRUE(r.row_shown("languageRow"));
  EXPECT_TRUE(r.row_shown("legalRow"));
  EXPECT_FALSE(r.row_shown("accountActionsRow"));
  EXPECT_FALSE(find(r.view.get(), "membershipCard"));

  // The click only raises the model's flag; the sign-in sheet itself is not part of this view.
  r.button("signInButton")->click();
  EXPECT_TRUE(r.model->show_login());
}

TEST(ProfileView, SignedInCardFollowsTheSession) {
  ProfileRig r;
  r.set_session(phone_session());
  r.build();
  EXPECT_EQ(r.text("accountTitle"), "手机登录");
  EXPECT_EQ(r.text("userId"), "10086");
  EXPECT_EQ(r.text("membershipTitle"), "独享会员");
  auto* card = find(r.view.get(), "membershipCard");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->property("state").toString(), "member");
  EXPECT_EQ(symbol_of(find(r.view.get(), "membershipSymbol")), "crown.fill");
  EXPECT_TRUE(r.text("expiryLine").startsWith(QStringLiteral("到期于 ")));
  auto* phone = find(r.view.get(), "phoneRow");
  ASSERT_TRUE(phone);
  EXPECT_EQ(phone->accessibleName(), "绑定手机");
  EXPECT_EQ(phone->accessibleDescription(), "+86 •••• 5678");
  EXPECT_FALSE(find(r.view.get(), "emailRow"));
  EXPECT_TRUE(r.row_shown("accountActionsRow"));

  // A refreshed session redraws the card at once; the actions row goes with the session.
  json::Value expired = phone_session();
  // The expiry time still lies ahead of kNow, so the flag alone turns the card to "expired". The
  // other edits take one field away each: no login_type_name gives the generic title, an empty uid
  // drops its row, and a null phone beside the null email leaves no contacts block.
  expired["is_expire"] = true;
  expired.erase("login_type_name");
  expired["uid"] = "";
  expired["phone"] = nullptr;
  r.set_session(expired);
  EXPECT_EQ(r.text("accountTitle"), "已登录");
  EXPECT_FALSE(find(r.view.get(), "userIdRow"));
  // The card is looked up again because the redraw may have replaced the one found above.
  EXPECT_EQ(find(r.view.get(), "membershipCard")->property("state").toString(), "expired");
  EXPECT_EQ(symbol_of(find(r.view.get(), "membershipSymbol")), "exclamationmark.circle.fill");
  EXPECT_EQ(r.text("expiryLine"), "会员已过期");
  EXPECT_FALSE(find(r.view.get(), "contacts"));

  r.set_session(nullptr);
  EXPECT_EQ(r.text("accountTitle"), "尚未登录");
  EXPECT_FALSE(r.row_shown("accountActionsRow"));
}

TEST(ProfileView, ShowPlansSwitchesToTheMembershipSection) {
  ProfileRig r;
  r.set_session(phone_session());
  r.build();
  r.button("showPlansButton")->click();
  EXPECT_EQ(r.model->section(), app::AppModel::Section::membership);
}

TEST(ProfileView, ButtonsByModelState) {
  struct Case {
    const char* name;
    bool busy;
    bool transitioning;
    bool privacy;
    // sign-in is checked signed out; the rest signed in
    bool sign_in, withdraw, refresh, sign_out, remove;
  };
  // The columns are busy, transitioning, privacy, then the five expected button states. A pending
  // request disables all five; a connection in transition or missing privacy consent disables only
  // sign-out and deletion.
  const Case cases[] = {
      {"idle", false, false, true, true, true, true, true, true},
      {"request pending", true, false, true, false, false, false, false, false},
      {"connection starting or stopping", false, true, true, true, true, true, false, false},
      {"privacy not agreed", false, false, false, true, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool signed_in : {false, true}) {
      ProfileRig r;
      r.set_session(signed_in ? phone_session() : json::Value(nullptr), c.privacy);
      r.build();
      // Both states change after the view is built, so the buttons have to follow the model and
      // not just read it once.
      r.model->set_busy(c.busy);
      r.model->set_requesting_connection(c.transitioning);
      if (!signed_in) {
        EXPECT_EQ(r.button("signInButton")->isEnabled(), c.sign_in);
        EXPECT_EQ(r.button("withdrawButton")->isEnabled(), c.withdraw);
        continue;
      }
      EXPECT_EQ(r.button("withdrawButton")->isEnabled(), c.withdraw);
      EXPECT_EQ(r.button("refreshButton")->isEnabled(), c.refresh);
      EXPECT_EQ(r.button("signOutButton")->isEnabled(), c.sign_out);
      EXPECT_EQ(r.button("deleteAccountButton")->isEnabled(), c.remove);
      // Calling the method directly bypasses the button, so a disabled button is not enough: the
      // request itself must leave the confirmation flag down whenever sign-out is not allowed.
      r.view->request_sign_out();
      EXPECT_EQ(r.model->show_logout_confirmation(), c.sign_out);
    }
  }
}

TEST(ProfileView, RefreshSendsTheStatusRequest) {
  ProfileRig r;
  r.set_session(phone_session());
  r.build();
  r.button("refreshButton")->click();
  EXPECT_EQ(r.core->ops(), std::vector<std::string>{"refresh_status"});
  // No reply has been given yet, so the button stays disabled while the request is pending and a
  // second click cannot send another.
  EXPECT_FALSE(r.button("refreshButton")->isEnabled());
}

TEST(ProfileView, ConfirmationsRunTheirActionOnlyWhenConfirmed) {
  struct Case {
    const char* button;
    const char* dialog;
    bool confirm;
    std::vector<std::string> ops;
  };
  // Withdrawing consent has no operation of its own: it sends agree_privacy with agreed set to
  // false, which is checked at the end of the loop. Cancelling must leave the list of operations
  // empty.
  const Case cases[] = {
      {"withdrawButton", "withdrawConfirmation", true, {"agree_privacy"}},
      {"withdrawButton", "withdrawConfirmation", false, {}},
      {"deleteAccountButton", "deleteConfirmation", true, {"delete_account"}},
      {"deleteAccountButton", "deleteConfirmation", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dialog) + (c.confirm ? " confirmed" : " cancelled"));
    ProfileRig r;
    r.set_session(phone_session());
    r.build();
    r.button(c.button)->click();
    auto* box = find<QMessageBox>(r.view.get(), c.dialog);
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    bool withdrawal = std::string(c.dialog) == "withdrawConfirmation";
    EXPECT_EQ(withdrawal ? r.view->confirm_withdrawal() : r.view->confirm_deletion(), true);
    EXPECT_EQ(box->text(), withdrawal ? "撤回对服务条款和隐私政策的同意？" : "删除账号？");
    find<QPushButton>(box, c.confirm ? "confirmButton" : "cancelButton")->click();
    // Either button has to lower the flag; both flags are read so that one dialog cannot leave the
    // other's raised.
    EXPECT_FALSE(r.view->confirm_withdrawal());
    EXPECT_FALSE(r.view->confirm_deletion());
    EXPECT_EQ(r.core->ops(), c.ops);
    if (c.confirm && withdrawal) {
      EXPECT_FALSE(r.model->privacy_agreed()) << "withdrawal reads as not agreed at once";
      EXPECT_EQ(r.core->sent[0]["agreed"], false);
    }
  }
}

TEST(AccountSummary, CompactFormOnlyChangesItsMeasures) {
  ModelRig r;
  r.set_session(phone_session());
  // Both forms get the same model and clock, so a difference between them can only come from the
  // compact argument.
  AccountSummary regular(r.model, false, nullptr, [] { return kNow; });
  AccountSummary compact(r.model, true, nullptr, [] { return kNow; });
  EXPECT_EQ(regular.metrics().spacing, 16);
  EXPECT_EQ(compact.metrics().spacing, 12);
  EXPECT_EQ(find(&regular, "iconTile")->width(), 44);
  EXPECT_EQ(find(&compact, "iconTile")->width(), 36);
  EXPECT_EQ(find<QLabel>(&compact, "membershipTitle")->text(), find<QLabel>(&regular, "membershipTitle")->text());
  EXPECT_EQ(symbol_of(find(&compact, "iconTile")), "person.fill");
}

// The masked number's bullets are as narrow as its digits, in both forms,
// also where a style sheet above the card re-polishes its fonts (the detail
// column has one): "+86 •••• 5678", not "+86 • • • • 5678".
TEST(AccountSummary, MaskedNumberBulletsSitCloseTogether) {
  // The face a Chinese desktop gives the window (fonts-noto-cjk), whose
  // bullet is a full square wide.
  const QFont before = QApplication::font();
  QFont cjk(QStringLiteral("Noto Sans CJK SC"));
  cjk.setPixelSize(13);
  QApplication::setFont(cjk);
  // QFontInfo reports the font actually used, so a silent substitute stops the test here. The next
  // check makes sure that the face really has wide bullets, without which the measurement below
  // would prove nothing.
  ASSERT_EQ(QFontInfo(cjk).family(), QStringLiteral("Noto Sans CJK SC")) << "fonts-noto-cjk is missing";
  ASSERT_FALSE(fonts::bullet_narrow(cjk));
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "regular");
    ModelRig r;
    r.set_session(phone_session());
    QWidget column;
    column.setObjectName("detail");
    column.setStyleSheet(QStringLiteral("#detail { background: #eeeeee; }"));
    auto* layout = new QVBoxLayout(&column);
    auto* card = new AccountSummary(r.model, compact, &column, [] { return kNow; });
    layout->addWidget(card);
    column.resize(420, 300);
    column.show();
    testing::settle();
    auto* value = find<QLabel>(card, "contactValue");
    ASSERT_TRUE(value);
    const QFontMetricsF fm(value->font());
    const QString bullets = QString::fromUtf8("\u2022\u2022\u2022\u2022");
    // The label's own font is measured after polishing. With digits 7 pixels wide the limit is 1.2
    // × 28 = 33.6 pixels, while four bullets each filling a 13 pixel square would take 52.
    EXPECT_LE(fm.horizontalAdvance(bullets), 1.2 * fm.horizontalAdvance(QStringLiteral("5678")))
        << value->font().family().toStdString();
  }
  QApplication::setFont(before);
}

// The settings panel's dividers are hairlines in the separator colour, not
// black lines.
TEST(ProfileView, DividersAreSeparatorHairlines) {
  ProfileRig r;
  r.set_session(phone_session());
  r.build();
  r.view->resize(700, 600);
  r.view->show();
  testing::settle();
  const auto dividers = r.view->findChildren<QWidget*>(QStringLiteral("divider"));
  ASSERT_GE(dividers.size(), 2);
  for (QWidget* d : dividers) {
    // The view is shown above so that this test means something; dividers in hidden parts are
    // passed over.
    if (!d->isVisible()) continue;
    EXPECT_EQ(d->height(), 1);
    const QImage image = testing::rendered(d);
    // At a height of 1, row 0 is the whole line; the middle column keeps clear of its ends.
    const QColor drawn = image.pixelColor(d->width() / 2, 0);
    EXPECT_TRUE(testing::near(drawn, palette::separator(d->palette()), 2)) << drawn.name().toStdString();
    // Matching the palette would also pass if the separator colour itself were black, so the
    // brightness gets a floor of its own.
    EXPECT_GT(testing::luminance(drawn), 0.3) << "not a black line";
  }
}

// The confirmations are wide enough for their titles and for messages that
// break between phrases.
TEST(ProfileView, ConfirmationsAreWideEnoughForTheirTexts) {
  for (const char* button : {"withdrawButton", "deleteAccountButton"}) {
    SCOPED_TRACE(button);
    ProfileRig r;
    r.set_session(phone_session());
    r.build();
    r.button(button)->click();
    auto* box = r.view->findChild<QMessageBox*>();
    ASSERT_TRUE(box);
    testing::settle();
    EXPECT_GE(box->width(), 380);
    // Qt gives the label of a message box's informative text this object name; there is no public
    // accessor for the widget.
    auto* message = box->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_TRUE(message);
    // At most two lines for the longest message.
    EXPECT_LE(message->height(), 3 * message->fontMetrics().lineSpacing()) << message->height();
    // Closes the box before the view that owns it is destroyed at the end of the iteration.
    box->reject();
  }
}

}  // namespace
}  // namespace tvx::ui
