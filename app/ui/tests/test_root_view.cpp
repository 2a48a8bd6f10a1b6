// The main window's content follows the model: its layout, the banner, the
// busy indicator, the sheets and what closing them does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>

#include "look/progress.h"
#include "look/symbols.h"
#include "presentation/connection_presentation.h"
#include "signin/login_sheet.h"
#include "support/event_loop.h"
#include "support/pixels.h"
#include "support/ui_model.h"
#include "window/root_view.h"

namespace tvx::ui {
namespace {

using testing::state_doc;
using testing::UiModel;
using testing::with_vpn;
using Section = app::AppModel::Section;

// Searches the whole subtree and returns null when nothing matches. The root must not be null, so
// in nested calls the inner lookup has to succeed. Each layout has its own "banner", which is why
// some tests search from a layout and not from the window.
template <class T = QWidget>
T* child(QObject* root, const char* name) {
  return root->findChild<T*>(name);
}

// Most tests never show the window, and isVisible() is false for every child of an unshown window.
// isHidden() tells whether the widget itself is hidden, so it works without showing anything, but
// it does not notice a hidden parent. Null counts as not shown.
bool shown(QWidget* w) { return w && !w->isHidden(); }

// For tests where other operations may be sent as well; those that compare the whole ops() list
// also rule out extra requests.
int count(const std::vector<std::string>& ops, const std::string& op) {
  return static_cast<int>(std::count(ops.begin(), ops.end(), op));
}

// The view refers to the model and its quit callback writes to quits, so it is declared last and
// goes first. TearDown drops it before turning reduced motion off again, so no view is left to
// react, and the setting does not carry over into the next test.
struct RootViewTest : ::testing::Test {
  UiModel m;
  int quits = 0;
  std::unique_ptr<RootView> view;

  // Called by each test when it needs the window, so the model can be filled either before the
  // view exists or while it watches. A second call replaces the view.
  void make() {
    view = std::make_unique<RootView>(m.model, RootView::Options{[this] { ++quits; }, make_section_page, {}});
    view->resize(1080, 740);
  }
  void TearDown() override {
    view.reset();
    set_reduce_motion(false);
  }
};

TEST_F(RootViewTest, LayoutFollowsSnapshotAndPrivacyConsent) {
  struct Case {
    const char* name;
    json::Value doc;
    RootView::Layout want;
  };
  json::Value no_privacy = state_doc();
  no_privacy["privacy_agreed"] = false;
  const Case cases[] = {
      {"no document", json::Value::object(), RootView::Layout::starting},
      {"privacy missing", no_privacy, RootView::Layout::consent},
      {"privacy given", state_doc(), RootView::Layout::main},
  };
  // One view lives through all the cases, so each layout is reached by a snapshot change and not
  // by construction.
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.model->set_snapshot(c.doc);
    EXPECT_EQ(view->layout(), c.want);
    // The static function must agree with the live view, since it derives the layout from the
    // model alone.
    EXPECT_EQ(RootView::layout_for(*m.model), c.want);
  }
  // Withdrawn consent takes the window back to the consent at once.
  m.model->set_snapshot(no_privacy);
  EXPECT_EQ(view->layout(), RootView::Layout::consent);
}

TEST_F(RootViewTest, ShowingTheWindowBootstrapsOnlyWithoutADocument) {
  make();
  view->show();
  EXPECT_EQ(m.client->ops(), std::vector<std::string>{"bootstrap"});
  // The reply fills the snapshot; showing again sends nothing more.
  json::Value doc = state_doc();
  // The reply leads to the consent layout, not the main one: having a document at all is what
  // prevents another bootstrap.
  doc["privacy_agreed"] = false;
  m.client->answer({{"ok", true}, {"data", doc}});
  // The reply has to reach the model before the window is shown again, or the snapshot would still
  // be empty and a second bootstrap would be right.
  m.main->run_ready();
  view->hide();
  view->show();
  EXPECT_EQ(count(m.client->ops(), "bootstrap"), 1);
}

TEST_F(RootViewTest, StartingLayoutShowsSpinnerWhileBusyElseBannerAndRetry) {
  make();
  m.model->set_banner(std::string("无法连接服务器"));
  m.model->set_busy(true);
  auto* root = view.get();
  EXPECT_TRUE(shown(child(root, "startingSpinner")));
  // The banner is already set in the model but is held back while busy, so a retry does not show
  // the previous error beside the spinner.
  EXPECT_FALSE(shown(child(child(root, "layout.starting"), "banner")));
  EXPECT_FALSE(shown(child(root, "retry")));

  m.model->set_busy(false);
  EXPECT_FALSE(shown(child(root, "startingSpinner")));
  EXPECT_TRUE(shown(child(child(root, "layout.starting"), "banner")));
  auto* retry = child<QPushButton>(root, "retry");
  ASSERT_TRUE(shown(retry));
  EXPECT_EQ(retry->text(), QString("重试"));
  retry->click();
  // The window was never shown, so the single bootstrap comes from the click and not from the show
  // event.
  EXPECT_EQ(m.client->ops(), std::vector<std::string>{"bootstrap"});
}

TEST_F(RootViewTest, BannerCloseClearsTheOneBannerOfEveryLayout) {
  json::Value no_privacy = state_doc();
  no_privacy["privacy_agreed"] = false;
  // An empty document, one without consent and a complete one lead to the starting, consent and
  // main layouts in turn.
  for (const json::Value& doc : {json::Value(json::Value::object()), no_privacy, state_doc()}) {
    m.model->set_snapshot(doc);
    make();
    m.model->set_banner(std::string("出错了"));
    const char* layout = RootView::layout_name(view->layout());
    SCOPED_TRACE(layout);
    // The object name is put together from the layout's name, for example "layout.main", so the
    // search finds the banner of the layout in use.
    auto* in_layout = child(view.get(), (std::string("layout.") + layout).c_str());
    ASSERT_NE(in_layout, nullptr);
    auto* banner = child(in_layout, "banner");
    ASSERT_TRUE(shown(banner));
    EXPECT_EQ(child<QLabel>(banner, "bannerText")->text(), QString("出错了"));
    child<QToolButton>(banner, "bannerClose")->click();
    // The close button clears the model's banner, and the widget hides as a result; hiding only
    // the widget would let the text return with the next change.
    EXPECT_FALSE(m.model->banner().has_value());
    EXPECT_FALSE(shown(banner));
  }
}

TEST_F(RootViewTest, ConsentLayoutCarriesNoSheets) {
  json::Value doc = state_doc();
  doc["privacy_agreed"] = false;
  m.model->set_snapshot(doc);
  m.model->set_show_login(true);
  m.model->set_show_notice(true);
  m.model->set_show_logout_confirmation(true);
  // The three flags are raised before the view exists, so it has to hold the sheets back already
  // while it is being built.
  make();
  EXPECT_EQ(view->layout(), RootView::Layout::consent);
  EXPECT_EQ(view->notice_sheet(), nullptr);
  EXPECT_EQ(view->login_sheet(), nullptr);
  EXPECT_EQ(view->logout_confirmation(), nullptr);
  // Consent given: the main layout presents what the model asks for.
  m.model->set_snapshot(state_doc());
  // Nothing raises the flags again: they stayed in the model, and the new snapshot alone brings up
  // all three sheets.
  EXPECT_NE(view->notice_sheet(), nullptr);
  EXPECT_NE(view->login_sheet(), nullptr);
  EXPECT_NE(view->logout_confirmation(), nullptr);
}

TEST_F(RootViewTest, PrivacyConsentAcceptsThroughTheModelAndDeclineQuitsWithoutARequest) {
  json::Value doc = state_doc();
  doc["privacy_agreed"] = false;
  m.load(doc);
  make();
  auto* consent = child(view.get(), "privacyConsent");
  ASSERT_NE(consent, nullptr);
  child<QPushButton>(consent, "decline")->click();
  // The callback here only counts, so the window survives the refusal and the accept button can
  // still be tried on it.
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(m.client->sent.empty());
  child<QPushButton>(consent, "accept")->click();
  EXPECT_EQ(m.client->ops(), std::vector<std::string>{"agree_privacy"});
}

TEST_F(RootViewTest, NoticeDismissalConnectsOnlyWhenAskedToAndBothConsentsHold) {
  struct Case {
    const char* name;
    bool start_after;
    bool notice_agreed;
    int connects;
  };
  // In the first case the document has the notice agreed, so only the missing start request holds
  // the connection back. In the third the start is requested but the notice is not recorded as
  // agreed, and that alone must stop it.
  const Case cases[] = {
      {"declined", false, true, 0},
      {"accepted", true, true, 1},
      {"accepted but notice unrecorded", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A model of its own for each case keeps the recorded connects from adding up.
    UiModel fresh;
    json::Value doc = state_doc();
    doc["agreed"] = c.notice_agreed;
    fresh.load(doc);
    RootView v(fresh.model, {[] {}, make_section_page, {}});
    fresh.model->set_show_notice(true);
    ASSERT_NE(v.notice_sheet(), nullptr);
    fresh.model->set_start_after_notice_dismissal(c.start_after);
    if (c.start_after) {
      fresh.model->set_show_notice(false);  // as agree_notice does
    } else {
      child<QPushButton>(v.notice_sheet(), "decline")->click();
    }
    EXPECT_FALSE(fresh.model->show_notice());
    EXPECT_EQ(v.notice_sheet(), nullptr);
    // The request to start is used up by the dismissal even when no connection follows, so it
    // cannot fire when a later notice closes.
    EXPECT_FALSE(fresh.model->start_after_notice_dismissal());
    EXPECT_EQ(count(fresh.client->ops(), "connect"), c.connects);
  }
}

TEST_F(RootViewTest, NoticeSheetIsDisabledWhileBusyAndShowsTheBannerInside) {
  m.load(state_doc());
  make();
  m.model->set_show_notice(true);
  QDialog* sheet = view->notice_sheet();
  ASSERT_NE(sheet, nullptr);
  auto* notice = child(sheet, "tunnelNotice");
  // Only its buttons close it: Escape and the close box do nothing.
  sheet->reject();
  // QWidget::close() returns false when the close event is ignored. The same pointer below shows
  // that the sheet stayed, and was not closed and opened anew.
  EXPECT_FALSE(sheet->close());
  EXPECT_EQ(view->notice_sheet(), sheet);
  EXPECT_TRUE(m.model->show_notice());
  EXPECT_FALSE(shown(child(notice, "noticeError")));
  m.model->set_banner(std::string("请求失败"));
  EXPECT_TRUE(shown(child(notice, "noticeError")));
  EXPECT_EQ(child<QLabel>(notice, "noticeError")->text(), QString("请求失败"));
  m.model->set_busy(true);
  EXPECT_FALSE(notice->isEnabled());
  m.model->set_busy(false);
  EXPECT_TRUE(notice->isEnabled());
  // QAbstractButton::click() does nothing on a disabled button, so the sheet must be enabled again
  // first. The exact list below also shows that the attempts to close it sent nothing.
  child<QPushButton>(notice, "accept")->click();
  EXPECT_EQ(m.client->ops(), std::vector<std::string>{"agree_notice"});
}

TEST_F(RootViewTest, SignOutConfirmationTextFollowsConnectionAndOnlyConfirmSignsOut) {
  m.load(state_doc());
  make();
  m.model->set_show_logout_confirmation(true);
  ASSERT_NE(view->logout_confirmation(), nullptr);
  EXPECT_EQ(view->logout_confirmation()->text(), QString("退出登录？"));
  EXPECT_EQ(view->logout_confirmation()->informativeText(), QString("此电脑将退出 Tolvex 账号。"));
  // The snapshot changes while the confirmation is open, so its text has to be updated and not
  // just set on opening. The sentence about stopping appears only with the connection up.
  m.load(with_vpn(state_doc(), "connected", "disconnect", true));
  EXPECT_EQ(view->logout_confirmation()->informativeText(), QString("此电脑将退出 Tolvex 账号。退出后将停止加速。"));

  child<QPushButton>(view->logout_confirmation(), "logoutCancel")->click();
  EXPECT_FALSE(m.model->show_logout_confirmation());
  EXPECT_EQ(view->logout_confirmation(), nullptr);
  EXPECT_EQ(count(m.client->ops(), "logout_local"), 0);

  // Cancelling removed the box, so raising the flag again has to produce a new one; the earlier
  // pointer must not be kept.
  m.model->set_show_logout_confirmation(true);
  child<QPushButton>(view->logout_confirmation(), "logoutConfirm")->click();
  EXPECT_FALSE(m.model->show_logout_confirmation());
  EXPECT_EQ(count(m.client->ops(), "logout_local"), 1);
}

TEST_F(RootViewTest, ClosingTheSignInSheetDropsPendingStartCaptchaAndError) {
  m.load(state_doc());
  make();
  m.model->set_show_login(true);
  ASSERT_NE(view->login_sheet(), nullptr);
  // Set after the sheet has opened, so that what is gone below was dropped by closing the sheet
  // and not by opening it.
  m.model->set_start_after_sign_in(true);
  m.model->set_login_error(std::string("验证码错误"));
  m.model->set_captcha_challenge(app::AppModel::CaptchaChallenge{"c1", "app", 86, "13800000000"});
  child<QPushButton>(view->login_sheet(), "close")->click();
  EXPECT_EQ(view->login_sheet(), nullptr);
  EXPECT_FALSE(m.model->show_login());
  EXPECT_FALSE(m.model->start_after_sign_in());
  EXPECT_FALSE(m.model->captcha_challenge().has_value());
  EXPECT_FALSE(m.model->login_error().has_value());
}

TEST_F(RootViewTest, SidebarSelectsTheSectionAndEachVisitMakesAFreshPage) {
  m.load(state_doc());
  make();
  auto* list = child<QListWidget>(view.get(), "sections");
  // The loop below dereferences each item, so a wrong count has to end the test here.
  ASSERT_EQ(list->count(), 4);
  const char* symbols[] = {"shield", "point.3.connected.trianglepath.dotted", "crown", "person.crop.circle"};
  const char* titles[] = {"首页", "线路", "会员", "我的"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list->item(i)->text(), QString(titles[i]));
    // The row's symbol name travels in a role of its own, one above Qt::UserRole, apart from the
    // title in the display text.
    EXPECT_EQ(list->item(i)->data(Qt::UserRole + 1).toString(), QString(symbols[i]));
  }
  EXPECT_EQ(view->current_page()->objectName(), QString("page.home"));
  // A QPointer turns null when its page is destroyed. A raw pointer could compare equal to a new
  // page allocated at the same address and fail the check below without cause.
  QPointer<QWidget> home = view->current_page();
  list->setCurrentRow(2);
  EXPECT_EQ(m.model->section(), Section::membership);
  EXPECT_EQ(view->current_page()->objectName(), QString("page.membership"));
  // The model moving the section moves the selection too.
  m.model->set_section(Section::home);
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_NE(view->current_page(), home.data());
  EXPECT_EQ(view->current_page()->objectName(), QString("page.home"));
}

// The sidebar as drawn: the current section's row is a fill inset from the
// column's edges, selected even after the list took the keyboard without a
// selection; its symbol sits inside the fill, clear of the window's edge.
TEST_F(RootViewTest, SidebarRowsSitInsideTheColumn) {
  m.load(state_doc());
  make();
  view->show();
  auto* list = child<QListWidget>(view.get(), "sections");
  ASSERT_TRUE(testing::spin_until([&] { return list->isVisible() && list->width() > 100; }));
  // The list takes the keyboard without a selection of its own.
  list->setFocus();
  list->selectionModel()->clearSelection();
  // The section is already home, so the model goes to another one and back to give the sidebar a
  // change to follow.
  m.model->set_section(Section::lines);
  m.model->set_section(Section::home);
  ASSERT_TRUE(list->item(0)->isSelected());
  const QImage image = testing::rendered(list->viewport());
  const QRect row = list->visualItemRect(list->item(0));
  const int y = row.center().y();
  // Two samples on the row's middle line serve as references: x = 2 lies outside the inset fill, x
  // = 12 inside it.
  const QColor column = image.pixelColor(2, y);
  const QColor fill = image.pixelColor(12, y);
  // The scan below compares with the fill colour, which would mean little if the row were not
  // filled at all.
  EXPECT_FALSE(testing::near(fill, column, 4)) << "the current row is filled";
  EXPECT_TRUE(testing::near(image.pixelColor(list->viewport()->width() - 3, y), column, 4))
      << "the fill stops short of the column's right edge";
  // Nothing drawn between the column's edge and the row's shape (where the
  // keyboard's outline goes); the symbol keeps its distance inside it.
  for (int yy = row.top() + 4; yy < row.bottom() - 4; ++yy) {
    // Columns 0 to 6 must look like the bare column, and 11 to 14 like the plain fill; the pixels
    // from 7 to 10 in between are not checked.
    for (int x = 0; x < 7; ++x)
      ASSERT_LT(testing::contrast(image.pixelColor(x, yy), column), 1.2) << "ink at x=" << x;
    for (int x = 11; x < 15; ++x)
      ASSERT_LT(testing::contrast(image.pixelColor(x, yy), fill), 1.2) << "the symbol at x=" << x;
  }
  // The row below, not current, has no fill.
  const QRect other = list->visualItemRect(list->item(1));
  EXPECT_TRUE(testing::near(image.pixelColor(12, other.center().y()), column, 4));
}

TEST_F(RootViewTest, StatusLineAndBusyIndicator) {
  m.load(state_doc());
  make();
  auto* title = child<QLabel>(view.get(), "statusTitle");
  EXPECT_EQ(title->property("tone").toString(), QString("idle"));
  m.load(with_vpn(state_doc(), "connected", "disconnect", true));
  EXPECT_EQ(title->property("tone").toString(), QString("connected"));
  // The expected title comes from the presentation built on the same model, so a change of wording
  // does not break this test. The label found before the load is still the one in use.
  EXPECT_EQ(title->text(), ConnectionPresentation(*m.model).title());

  // Searches by the "role" property because the indicator's form changes: normally a spinner, and
  // the "clock" symbol with reduced motion. A widget without the property gives an empty string
  // and is skipped. When idle the indicator must not exist at all, not merely be hidden.
  auto busy_indicator = [&]() -> QWidget* {
    for (auto* w : view->findChildren<QWidget*>())
      if (w->property("role").toString() == "busyIndicator") return w;
    return nullptr;
  };
  EXPECT_EQ(busy_indicator(), nullptr);
  m.model->set_busy(true);
  ASSERT_NE(busy_indicator(), nullptr);
  EXPECT_EQ(busy_indicator()->accessibleName(), QString("正在处理请求"));
  EXPECT_EQ(busy_indicator()->objectName(), QString("spinner"));
  set_reduce_motion(true);
  m.model->set_banner(std::string("x"));  // any change redraws
  ASSERT_NE(busy_indicator(), nullptr);
  EXPECT_EQ(symbol_of(busy_indicator()), "clock");
  m.model->set_busy(false);
  EXPECT_EQ(busy_indicator(), nullptr);
}

}  // namespace
}  // namespace tvx::ui

namespace tvx::ui {
namespace {

// Every symbol the window and its sheets draw has an entry of its own in the
// table, so none falls back to the unknown-name dot.
TEST(WindowSymbols, AllHaveTableEntries) {
  // The list is kept by hand: a symbol newly drawn by the window or its sheets is covered only
  // once its name is added here.
  const char* names[] = {"shield", "point.3.connected.trianglepath.dotted", "crown", "person.crop.circle",
                         "exclamationmark.circle.fill", "xmark", "clock", "person", "desktopcomputer", "network",
                         "creditcard", "checkmark.shield", "lock.shield", "eye.slash", "hand.raised",
                         "checkmark.circle.fill", "paperplane", "clock.arrow.circlepath", "checkmark.shield.fill",
                         "exclamationmark.circle", "exclamationmark.triangle.fill"};
  // An expectation and not an assertion, so one run reports every name that lacks an entry.
  for (const char* n : names) EXPECT_FALSE(theme_icon_name(n).isEmpty()) << n;
}

}  // namespace
}  // namespace tvx::ui
