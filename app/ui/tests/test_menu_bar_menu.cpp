// The tray menu's items and when its primary action brings up the window
// first; the scenes' section commands and the tray icon.
#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QTest>
#include <QScreen>

#include <algorithm>

#include "help/network_privilege_help.h"
#include "menubar/menu_bar_menu.h"
#include "support/event_loop.h"
#include "support/pixels.h"
#include "presentation/connection_presentation.h"
#include "scenes/app_scenes.h"
#include "support/ui_model.h"

namespace tvx::ui {
namespace {

using testing::state_doc;
using testing::UiModel;
using testing::with_vpn;

// Looks an action up by object name among those the menu holds at this moment. A null result means
// the menu has no such item, and tests rely on that to tell a removed item from a disabled one.
// Look it up again after a model change instead of keeping the pointer.
QAction* item(QMenu* menu, const char* name) {
  for (auto* a : menu->actions())
    if (a->objectName() == name) return a;
  return nullptr;
}

TEST(MenuBarMenu, PrimaryActionOpensTheWindowFirstUnlessConnectedOrAMember) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    bool opens;
  };
  // The edits run on a fresh state_doc() per case, so the unedited document stands for a member
  // who has agreed to everything and can connect without the window.
  const Case cases[] = {
      {"member, disconnected", [](json::Value&) {}, false},
      {"no session", [](json::Value& d) { d["session"] = nullptr; }, true},
      {"notice not accepted", [](json::Value& d) { d["agreed"] = false; }, true},
      {"privacy not agreed", [](json::Value& d) { d["privacy_agreed"] = false; }, true},
      {"needs configuration", [](json::Value& d) { d["vpn"]["primary_action"] = "configure"; }, true},
      {"connected without membership",
       [](json::Value& d) {
         // Paired with the last case: both end with an inactive membership, but here the tunnel is
         // up, so the window stays closed. Being connected outweighs the missing membership, which
         // lets such a user still disconnect from the tray.
         d = with_vpn(d, "connected", "disconnect", true);
         d["membership"]["active"] = false;
       },
       false},
      {"not a member, disconnected", [](json::Value& d) { d["membership"]["active"] = false; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiModel m;
    json::Value doc = state_doc();
    c.edit(doc);
    m.load(doc);
    EXPECT_EQ(MenuBarMenu::needs_main_window(*m.model), c.opens);
    std::vector<std::string> order;
    // The open callback records how many messages the client had sent when it ran. "open:0"
    // therefore proves the order: had the action sent one message first, the entry would read
    // "open:1".
    MenuBarMenu menu(m.model, {[&] { order.push_back("open:" + std::to_string(m.client->sent.size())); }, [] {}});
    // Called directly, not through the "primary" item: that item is disabled while privacy is not
    // agreed, and triggering a disabled QAction does nothing, so that case could not be reached
    // from the menu.
    menu.run_primary_action();
    if (c.opens) {
      // Must stop the test on failure, since front() on an empty vector is undefined.
      ASSERT_FALSE(order.empty());
      // The window is asked for before the model's action sends anything.
      EXPECT_EQ(order.front(), "open:0");
    } else {
      EXPECT_TRUE(order.empty());
    }
  }
}

TEST(MenuBarMenu, WithAnEmptySnapshotThePrivacyStepIsSkipped) {
  UiModel m;
  // No document at all: no session, so the window still opens (first step).
  EXPECT_TRUE(MenuBarMenu::needs_main_window(*m.model));
}

TEST(MenuBarMenu, ItemsFollowThePresentationAndTheModel) {
  UiModel m;
  m.load(state_doc());
  int opens = 0, quits = 0;
  MenuBarMenu menu(m.model, {[&] { ++opens; }, [&] { ++quits; }});
  QMenu* q = menu.menu();
  // The expected title and action text come from the presentation, built from the same model, so
  // these checks hold the menu to the presentation and not to fixed wording.
  const ConnectionPresentation p(*m.model);
  ASSERT_NE(item(q, "status"), nullptr);
  EXPECT_EQ(item(q, "status")->text(), p.title());
  EXPECT_FALSE(item(q, "status")->isEnabled());
  EXPECT_EQ(item(q, "primary")->text(), p.action);
  EXPECT_TRUE(item(q, "primary")->isEnabled());
  EXPECT_EQ(item(q, "cancel"), nullptr);
  EXPECT_EQ(item(q, "open")->text(), QString("打开 Tolvex"));
  EXPECT_EQ(item(q, "quit")->text(), QString("退出"));

  // Still being set up: the cancel item appears; it goes once a stop is asked.
  m.load(with_vpn(state_doc(), "connecting", "wait"));
  ASSERT_NE(item(q, "cancel"), nullptr);
  EXPECT_EQ(item(q, "cancel")->text(), QString("取消加速"));
  EXPECT_FALSE(item(q, "primary")->isEnabled());
  // The document still says "connecting"; this flag alone takes the cancel item away. It is set
  // back so that it cannot influence the checks below.
  m.model->set_requesting_disconnect(true);
  EXPECT_EQ(item(q, "cancel"), nullptr);
  m.model->set_requesting_disconnect(false);

  m.load(state_doc());
  // The loaded document allows the primary action, so busy is the sole cause of the disabled item.
  // Clearing it before the next load leaves the missing privacy consent as the sole cause there.
  m.model->set_busy(true);
  EXPECT_FALSE(item(q, "primary")->isEnabled());
  m.model->set_busy(false);
  json::Value no_privacy = state_doc();
  no_privacy["privacy_agreed"] = false;
  m.load(no_privacy);
  EXPECT_FALSE(item(q, "primary")->isEnabled());

  item(q, "open")->trigger();
  EXPECT_EQ(opens, 1);
  item(q, "quit")->trigger();
  EXPECT_EQ(quits, 1);
  // Covers the whole test: loading documents, flipping flags and triggering open and quit must not
  // send the client anything.
  EXPECT_TRUE(m.client->sent.empty());
}

TEST(MenuBarMenu, DetailLineOnlyWhenThePresentationHasOne) {
  UiModel m;
  m.load(state_doc());
  MenuBarMenu menu(m.model, {[] {}, [] {}});
  const ConnectionPresentation idle(*m.model);
  // Compares presence with presence, so the test holds whether or not this state has a detail
  // line; what fails is the menu and the presentation disagreeing.
  EXPECT_EQ(item(menu.menu(), "detail") != nullptr, idle.detail_key.has_value());
  m.load(with_vpn(state_doc(), "connected", "disconnect", true));
  const ConnectionPresentation connected(*m.model);
  EXPECT_EQ(item(menu.menu(), "detail") != nullptr, connected.detail_key.has_value());
  if (connected.detail_key) {
    EXPECT_EQ(item(menu.menu(), "detail")->text(), connected.detail().value_or(""));
  }
}

// The state lines read against the menu at 4.5:1 or better, and clicking
// one neither runs anything nor closes the menu.
TEST(MenuBarMenu, StateLinesAreReadableAndNotCommands) {
  UiModel m;
  m.load(state_doc());
  int opens = 0, quits = 0;
  MenuBarMenu menu(m.model, {[&] { ++opens; }, [&] { ++quits; }});
  QMenu* q = menu.menu();
  // popup() returns at once, unlike exec(), which would block the test. The event loop then has to
  // run until the menu is shown and laid out, before its geometry and pixels are read.
  q->popup(QPoint(10, 10));
  ASSERT_TRUE(testing::spin_until([&] { return q->isVisible(); }));
  testing::spin_for(50);
  // Taken once, before the clicks below, so hovering or pressing cannot change the measured
  // colours.
  const QImage image = testing::rendered(q);
  for (const char* name : {"status", "detail"}) {
    SCOPED_TRACE(name);
    QAction* a = item(q, name);
    ASSERT_NE(a, nullptr);
    const QRect r = q->actionGeometry(a);
    const auto [ink, paper] = testing::extremes(image, r);
    EXPECT_GE(testing::contrast(ink, paper), 4.5) << ink.name().toStdString() << " on " << paper.name().toStdString();
    EXPECT_FALSE(a->isEnabled());
    // The click goes to the menu at the line's centre, not to the action, so it passes through
    // QMenu's own mouse handling, the part that could close the popup.
    QTest::mouseClick(q, Qt::LeftButton, {}, r.center());
    EXPECT_TRUE(q->isVisible());
  }
  EXPECT_EQ(opens + quits, 0);
  EXPECT_TRUE(m.client->sent.empty());
  q->hide();
}

// The scenes are declared after the model holder and so are destroyed first, while the model still
// exists. The document is loaded before they are built. No tray icon is requested, yet the tray
// symbol and label can still be read.
struct ScenesTest : ::testing::Test {
  UiModel m;
  std::unique_ptr<AppScenes> scenes;
  void SetUp() override {
    m.load(state_doc());
    AppScenes::Options o;
    o.quit = [] {};
    o.tray = false;
    scenes = std::make_unique<AppScenes>(m.model, o);
  }
};

// The network-privilege help is found again in the help menu.
TEST_F(ScenesTest, HelpMenuOpensTheNetworkPrivilegeHelp) {
  std::vector<std::string> opened;
  set_help_opener([&](const std::string& topic) { opened.push_back(topic); });
  auto* command = scenes->main_window()->findChild<QAction*>("command.help.privilege");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->text(), QString("授予网络权限"));
  command->trigger();
  EXPECT_EQ(opened, std::vector<std::string>{privilege_help_topic()});
  // The opener is set through a free function and refers to the local vector, so it is cleared
  // before that vector goes out of scope.
  set_help_opener({});
}

TEST_F(ScenesTest, SectionCommandsAreCtrlDigitsInSidebarOrder) {
  QMainWindow* w = scenes->main_window();
  EXPECT_EQ(w->windowTitle(), QString("Tolvex"));
  // 880 x 620, or less where the screen is smaller: the window stays on it.
  const QSize room = w->screen()->availableGeometry().size();
  // boundedTo takes the smaller value per dimension: with 1280 x 600 available, the expected
  // minimum is 880 x 600.
  EXPECT_EQ(w->minimumSize(), QSize(880, 620).boundedTo(room));
  EXPECT_LE(w->width(), room.width());
  EXPECT_LE(w->height(), room.height());
  const struct {
    const char* name;
    const char* title;
    const char* keys;
    app::AppModel::Section section;
  } cases[] = {
      {"command.section.home", "首页", "Ctrl+1", app::AppModel::Section::home},
      {"command.section.lines", "线路", "Ctrl+2", app::AppModel::Section::lines},
      {"command.section.membership", "会员", "Ctrl+3", app::AppModel::Section::membership},
      {"command.section.profile", "我的", "Ctrl+4", app::AppModel::Section::profile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* a = w->findChild<QAction*>(c.name);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(), QString(c.title));
    EXPECT_EQ(a->shortcut(), QKeySequence(c.keys));
    a->trigger();
    EXPECT_EQ(m.model->section(), c.section);
    // Read straight after the trigger with no event loop turn between, so the page has to switch
    // synchronously with the model's section.
    EXPECT_EQ(scenes->root_view()->current_page()->objectName(),
              QString("page.") + app::AppModel::raw_value(c.section));
  }
}

TEST_F(ScenesTest, TrayIconFollowsTheToneAndItsLabelTheTitle) {
  const struct {
    const char* status;
    const char* action;
    bool connected;
    const char* symbol;
  } cases[] = {
      {"disconnected", "connect", false, "paperplane"},
      {"connecting", "wait", false, "clock.arrow.circlepath"},
      {"connected", "disconnect", true, "checkmark.shield.fill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The same scenes object sees all three states in turn, so symbol and label must follow model
    // changes, not just the state at construction.
    m.load(with_vpn(state_doc(), c.status, c.action, c.connected));
    EXPECT_EQ(scenes->tray_symbol(), c.symbol);
    EXPECT_EQ(scenes->tray_label(), QString("Tolvex ") + ConnectionPresentation(*m.model).title());
  }
}

TEST_F(ScenesTest, SettingsWindowHasTheTwoGroups) {
  // The settings window is created on first use, so there is none until the command runs.
  EXPECT_EQ(scenes->settings_window(), nullptr);
  scenes->main_window()->findChild<QAction*>("command.settings")->trigger();
  QWidget* s = scenes->settings_window();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->width(), 480);
  EXPECT_NE(s->findChild<QWidget*>("settings.speed"), nullptr);
  EXPECT_NE(s->findChild<QWidget*>("settings.language"), nullptr);
  // Opening it again shows the same window.
  scenes->open_settings();
  EXPECT_EQ(scenes->settings_window(), s);
}

}  // namespace
}  // namespace tvx::ui
