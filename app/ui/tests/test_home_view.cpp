// Before any Qt header: Qt's "emit" keyword would clash with the system code.
#include "system/system_extension_activator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QEnterEvent>
#include <QLocale>

#include "help/network_privilege_help.h"
#include "home/home_view.h"
#include "lines/line_graphics.h"
#include "lines/line_row.h"
#include "lines/lines_view.h"
#include "look/palette.h"
#include "look/progress.h"
#include "look/symbols.h"
#include "model/app_model.h"
#include "support/pixels.h"
#include "support/temp_bundle.h"
#include "texts/texts.h"
#include "support/ui_model.h"

namespace tvx::ui {
namespace {

using Tone = ConnectionPresentation::Tone;
using testing::line_json;
using testing::state_doc;
using testing::UiModel;
using testing::with_vpn;

// The emblem's ring is drawn in the tone's glow: 0.8 opaque, 0.4 while idle.
TEST(HomeView, EmblemRingGlowsInTheTonesColour) {
  // Each row carries a whole state document, so it is loaded without further setup. The glow and
  // opacity are only expectations: the view never receives them and has to derive them from the
  // connection state.
  const struct {
    const char* name;
    json::Value doc;
    QColor glow;
    double opacity;
  } cases[] = {
      {"idle", state_doc(), palette::hero_muted_text(), 0.4},
      {"working", with_vpn(state_doc(), "connecting", "wait"), palette::hero_blue(), 0.8},
      {"connected", with_vpn(state_doc(), "connected", "disconnect", true), palette::hero_green(), 0.8},
      {"attention", with_vpn(state_doc(), "not_activated", "dismiss"), palette::hero_amber(), 0.8},
      {"failure", with_vpn(state_doc(), "failed", "recover"), palette::hero_red(), 0.8},
  };
  set_reduce_motion(true);  // a still picture
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiModel m;
    m.load(c.doc);
    HomeView home(m.model);
    const QImage image = testing::rendered(home.emblem());
    // The ring's right-hand point: 2 wide, inset 13 from the edge.
    const QColor ring = image.pixelColor(ConnectionEmblem::kSize - 13, ConnectionEmblem::kSize / 2);
    // Outside the circles: what the ring is drawn over.
    const QColor under = image.pixelColor(2, 2);
    // The ring is translucent, so its pixel is never the bare glow colour. The expected value
    // mixes the glow with the pixel beneath it: while idle, 0.4 of the muted colour over 0.6 of
    // the background. Taking the background from the same image keeps the check independent of the
    // card's colour.
    const QColor want = testing::blend(c.glow, c.opacity, under);
    EXPECT_TRUE(testing::near(ring, want, 6)) << ring.name().toStdString() << " for " << want.name().toStdString();
  }
  // The setting belongs to no view and outlives this test. Left on, it would break the Emblem test
  // below, which expects the spinner in the working state.
  set_reduce_motion(false);
}

// The action capsule as drawn: blue, or slate when quiet, lighter while
// pressed; slate at 0.55 with a dimmer label when disabled.
TEST(HomeView, ActionCapsuleAsDrawn) {
  // Quiet and pressed change the look only while the button is enabled. Both disabled rows expect
  // the same slate at 0.55, so disabling overrides the blue as well as the quiet style.
  const struct {
    const char* name;
    bool enabled, quiet, pressed;
    QColor fill;
    double opacity;
  } cases[] = {
      {"blue", true, false, false, palette::action_blue(), 1.0},
      {"blue pressed", true, false, true, palette::action_blue(), 0.8},
      {"quiet", true, true, false, palette::action_slate(), 1.0},
      {"quiet pressed", true, true, true, palette::action_slate(), 0.8},
      {"disabled", false, false, false, palette::action_slate(), 0.55},
      {"disabled quiet", false, true, false, palette::action_slate(), 0.55},
  };
  // Zero marks a label that was not measured. If the enabled row were dropped from the table, the
  // comparison after the loop would be 0 against a positive contrast and would fail.
  double enabled_label = 0, disabled_label = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelActionButton b(QStringLiteral("启动加速"), c.quiet);
    b.setEnabled(c.enabled);
    // Sets the pressed look directly, without a mouse event, so no click is sent and the picture
    // can be taken while the button is held down.
    b.setDown(c.pressed);
    b.resize(160, 40);
    const QImage image = testing::rendered(&b);
    // Inside the capsule's left end, clear of the label and the border.
    const QColor fill = image.pixelColor(14, 20);
    // The corner pixel lies outside the rounded capsule and so shows the backdrop. A pressed blue
    // button is expected as 0.8 of the blue over 0.2 of that pixel.
    const QColor want = testing::blend(c.fill, c.opacity, image.pixelColor(0, 0));
    EXPECT_TRUE(testing::near(fill, want, 4)) << fill.name().toStdString() << " for " << want.name().toStdString();
    // Only the rows "blue" and "disabled" pass this test, so each of the two contrasts is written
    // exactly once and both come from the same label text.
    if (!c.pressed && !c.quiet) {
      // The rectangle is the middle 80 by 24 of the 160 by 40 button, where the text sits. The
      // second of the two extremes is taken as the label, and its contrast is measured against the
      // fill sampled at the left end, not against the darkest pixel found here.
      const auto [fill_dark, label] = testing::extremes(image, QRect(40, 8, 80, 24));
      (c.enabled ? enabled_label : disabled_label) = testing::contrast(label, fill);
    }
  }
  EXPECT_GT(enabled_label, disabled_label) << "the disabled label stands out less from its capsule";
}

TEST(HomeView, Texts) {
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  // Milliseconds, not seconds. The expected text is formatted from the same instant in local time,
  // so the test holds in whatever time zone it runs.
  const std::int64_t since = 1'800'000'000'000;
  EXPECT_EQ(connected_since_text(since),
            QStringLiteral("连接于 ") + QDateTime::fromMSecsSinceEpoch(since).toString(QStringLiteral("HH:mm")));
  // The default locale is shared by the whole process, so it goes back to C before the remaining
  // checks and the tests that follow.
  QLocale::setDefault(QLocale::c());
  // Zero is a real measurement and is printed as such. The second argument tells measured from
  // estimated: with false, 48 becomes "约 48 ms".
  EXPECT_EQ(hero_latency_text(0, true), QStringLiteral("0 ms"));
  EXPECT_EQ(hero_latency_text(48, false), QStringLiteral("约 48 ms"));
}

// While the tunnel waits for its network privilege the card says so, with a
// link that opens the help again after it was closed.
TEST(HomeView, WaitingForThePrivilegeLinksToItsHelp) {
  std::vector<std::string> opened;
  // The opener is global and refers to the local vector, so it has to be cleared before this test
  // returns.
  set_help_opener([&](const std::string& topic) { opened.push_back(topic); });
  UiModel m;
  auto doc = with_vpn(state_doc(), "failed", "recover");
  // The two documents loaded in this test differ in this message alone. State and action stay
  // "failed" and "recover", so the link has to depend on the blocker's text and not on the failure
  // itself.
  doc["vpn"]["blocker"] = {{"message", app::SystemExtensionActivator::kApprovalNeededText}};
  m.load(doc);
  HomeView home(m.model);
  ASSERT_FALSE(home.help_link()->isHidden());
  EXPECT_EQ(home.help_link()->text(), QString("授予网络权限"));
  home.help_link()->click();
  // Comparing the whole vector also proves that one click opens the help once, not twice.
  EXPECT_EQ(opened, std::vector<std::string>{privilege_help_topic()});
  // Any other failure: no link.
  doc["vpn"]["blocker"] = {{"message", "线路维护中"}};
  m.load(doc);
  EXPECT_TRUE(home.help_link()->isHidden());
  set_help_opener({});
}

// One view is kept through all the loads and nothing refreshes it by hand, so this covers updates
// that reach it through the model. The table tests below build a new view for each case and cover
// the first display instead.
TEST(HomeView, CardFollowsTheConnectionState) {
  UiModel m;
  m.load(state_doc());
  HomeView home(m.model);
  EXPECT_EQ(home.title_label()->text(), QStringLiteral("未加速"));
  EXPECT_FALSE(home.detail_label()->isHidden());
  EXPECT_EQ(home.detail_label()->text(), QStringLiteral("使用当前线路启动加速。"));
  // The view is never shown, so isVisible() would be false for all its labels. isHidden() tells
  // whether a label was hidden explicitly, which is what these checks need.
  EXPECT_TRUE(home.connected_since_label()->isHidden());
  EXPECT_EQ(home.hero()->tone(), Tone::idle);
  EXPECT_EQ(home.primary_button()->text(), QStringLiteral("启动加速"));
  EXPECT_EQ(home.primary_button()->accessibleDescription(), QStringLiteral("使用当前线路启动加速。"));

  auto doc = with_vpn(state_doc(), "connected", "disconnect", true);
  doc["vpn"]["connected_since_ms"] = 1'800'000'000'000;
  m.load(doc);
  EXPECT_EQ(home.title_label()->text(), QStringLiteral("加速中"));
  EXPECT_TRUE(home.detail_label()->isHidden());  // no empty line in its place
  EXPECT_FALSE(home.connected_since_label()->isHidden());
  EXPECT_TRUE(home.connected_since_label()->text().startsWith(QStringLiteral("连接于 ")));
  EXPECT_EQ(home.hero()->tone(), Tone::connected);
  EXPECT_EQ(home.primary_button()->text(), QStringLiteral("停止加速"));
  // The description repeats the detail line. With that line hidden it has to become empty, or a
  // screen reader would still announce the idle text.
  EXPECT_EQ(home.primary_button()->accessibleDescription(), QString());

  // Connected without a time from the core: no line.
  doc["vpn"]["connected_since_ms"] = nullptr;
  // The state is still "connected" and only the time is gone, so the line depends on the time and
  // not on the tone of the card.
  m.load(doc);
  EXPECT_TRUE(home.connected_since_label()->isHidden());

  // Starts from a new document, so nothing of the connected one carries over. The blocker's
  // message is then expected word for word in the detail line.
  doc = with_vpn(state_doc(), "failed", "recover");
  doc["vpn"]["blocker"] = {{"message", "线路维护中"}};
  m.load(doc);
  EXPECT_EQ(home.detail_label()->text(), QStringLiteral("线路维护中"));
  EXPECT_EQ(home.hero()->tone(), Tone::failure);
  EXPECT_EQ(home.emblem()->centre(), "exclamationmark.shield.fill");
}

TEST(HomeView, PrimaryButtonGuardsStyleAndAction) {
  // The setter runs after an idle document is loaded and before the view is built. A case can
  // therefore replace the document, raise a flag on the model, or do nothing for plain idle.
  struct Case {
    const char* name;
    std::function<void(UiModel&)> set;
    bool enabled, quiet;
    const char* icon;
  };
  // Enabled, quiet and icon vary separately. "busy" and "no consent" disable the button but keep
  // the power icon; the clock appears while connecting or once a stop is requested. Quiet follows
  // the offered action, so a requested stop stays quiet although it is disabled.
  const std::vector<Case> cases = {
      {"idle", [](UiModel&) {}, true, false, "power"},
      {"connected", [](UiModel& m) { m.load(with_vpn(state_doc(), "connected", "disconnect", true)); }, true, true,
       "power"},
      {"prepared", [](UiModel& m) { m.load(with_vpn(state_doc(), "not_activated", "dismiss")); }, true, true,
       "power"},
      {"failed", [](UiModel& m) { m.load(with_vpn(state_doc(), "failed", "recover")); }, true, false, "power"},
      {"busy", [](UiModel& m) { m.model->set_busy(true); }, false, false, "power"},
      {"connecting", [](UiModel& m) { m.load(with_vpn(state_doc(), "connecting", "wait")); }, false, false,
       "clock"},
      {"stop requested",
       [](UiModel& m) {
         m.load(with_vpn(state_doc(), "connected", "disconnect", true));
         // The flag comes on top of a connected document: the tunnel still reports "connected"
         // while the stop is under way, and the button must already refuse a second click.
         m.model->set_requesting_disconnect(true);
       },
       false, true, "clock"},
      {"no consent",
       [](UiModel& m) {
         auto d = state_doc();
         d["privacy_agreed"] = false;
         m.load(d);
       },
       false, false, "power"},
  };
  for (const Case& c : cases) {
    UiModel m;
    m.load(state_doc());
    c.set(m);
    HomeView home(m.model);
    TunnelActionButton* b = home.primary_button();
    EXPECT_EQ(b->objectName(), QStringLiteral("vpn-primary-action"));
    EXPECT_EQ(b->isEnabled(), c.enabled) << c.name;
    EXPECT_EQ(b->quiet(), c.quiet) << c.name;
    EXPECT_EQ(symbol_of(b), c.icon) << c.name;
    EXPECT_GE(b->minimumWidth(), 126);
  }

  UiModel m;
  m.load(state_doc());
  HomeView home(m.model);
  // No reply is delivered in this test, so the model stays busy after the request. That is why the
  // button is disabled in the last check.
  home.primary_button()->click();
  EXPECT_EQ(m.client->ops(), std::vector<std::string>{"connect"});
  EXPECT_FALSE(home.primary_button()->isEnabled());  // busy now
}

TEST(HomeView, CancelOnlyWhileConnecting) {
  struct Case {
    const char* name;
    std::function<void(UiModel&)> set;
    bool shown;
  };
  // "connecting" and "preparing" both offer the action "wait", yet only the first shows the cancel
  // button. The choice therefore rests on the state, and a busy model or a stop already requested
  // hides the button again.
  const std::vector<Case> cases = {
      {"connecting", [](UiModel& m) { m.load(with_vpn(state_doc(), "connecting", "wait")); }, true},
      {"reasserting", [](UiModel& m) { m.load(with_vpn(state_doc(), "reasserting", "wait")); }, true},
      {"connecting but busy",
       [](UiModel& m) {
         m.load(with_vpn(state_doc(), "connecting", "wait"));
         m.model->set_busy(true);
       },
       false},
      {"connecting with a stop requested",
       [](UiModel& m) {
         m.load(with_vpn(state_doc(), "connecting", "wait"));
         m.model->set_requesting_disconnect(true);
       },
       false},
      {"preparing", [](UiModel& m) { m.load(with_vpn(state_doc(), "preparing", "wait")); }, false},
      {"connected", [](UiModel& m) { m.load(with_vpn(state_doc(), "connected", "disconnect", true)); }, false},
  };
  for (const Case& c : cases) {
    UiModel m;
    m.load(state_doc());
    c.set(m);
    HomeView home(m.model);
    EXPECT_EQ(!home.cancel_button()->isHidden(), c.shown) << c.name;
    EXPECT_EQ(home.cancel_button()->text(), QStringLiteral("取消加速"));
    EXPECT_TRUE(home.cancel_button()->quiet());
  }

  UiModel m;
  m.load(with_vpn(state_doc(), "connecting", "wait"));
  HomeView home(m.model);
  home.cancel_button()->click();
  // Cancelling stops the tunnel itself, so it is counted at the tunnel and not looked up among the
  // client's requests.
  EXPECT_EQ(m.tunnel->stops, 1);
  // The stop request hides it at once.
  EXPECT_TRUE(m.model->requesting_disconnect());
  EXPECT_TRUE(home.cancel_button()->isHidden());
}

TEST(HomeView, Emblem) {
  struct Case {
    const char* name;
    std::function<void(UiModel&)> set;
    bool actionable;
    std::string centre;
  };
  // The centre symbol and the permission to click are independent: "idle but busy" still shows the
  // power symbol, and a failure without consent still shows the shield, though neither can be
  // clicked.
  const std::vector<Case> cases = {
      {"idle", [](UiModel&) {}, true, "power"},
      {"connected", [](UiModel& m) { m.load(with_vpn(state_doc(), "connected", "disconnect", true)); }, false,
       "checkmark.shield.fill"},
      {"working", [](UiModel& m) { m.load(with_vpn(state_doc(), "connecting", "wait")); }, false, "spinner"},
      {"prepared", [](UiModel& m) { m.load(with_vpn(state_doc(), "not_activated", "dismiss")); }, true,
       "slider.horizontal.3"},
      {"idle but busy", [](UiModel& m) { m.model->set_busy(true); }, false, "power"},
      {"failed without consent",
       [](UiModel& m) {
         auto d = with_vpn(state_doc(), "failed", "recover");
         d["privacy_agreed"] = false;
         m.load(d);
       },
       false, "exclamationmark.shield.fill"},
  };
  for (const Case& c : cases) {
    UiModel m;
    m.load(state_doc());
    c.set(m);
    HomeView home(m.model);
    ConnectionEmblem* e = home.emblem();
    EXPECT_EQ(e->actionable(), c.actionable) << c.name;
    EXPECT_EQ(e->isEnabled(), c.actionable) << c.name;
    EXPECT_EQ(e->centre(), c.centre) << c.name;
    // Sent directly, since no real pointer moves in the test. Qt delivers enter events to disabled
    // widgets too, so the emblem itself has to refuse the lift; otherwise it would grow to 1.03
    // while it cannot be clicked.
    QEnterEvent enter(QPointF(74, 74), QPointF(74, 74), QPointF(74, 74));
    QCoreApplication::sendEvent(e, &enter);
    EXPECT_EQ(e->lifted(), c.actionable) << c.name;
    EXPECT_DOUBLE_EQ(e->scale(), c.actionable ? 1.03 : 1.0);
  }

  // With reduced motion the working state shows its symbol.
  set_reduce_motion(true);
  {
    UiModel m;
    m.load(with_vpn(state_doc(), "connecting", "wait"));
    HomeView home(m.model);
    EXPECT_EQ(home.emblem()->centre(), "paperplane.fill");
  }
  set_reduce_motion(false);

  UiModel m;
  m.load(state_doc());
  HomeView home(m.model);
  // The emblem is a second way to the primary action and has to send the same single request as
  // the button.
  home.emblem()->click();
  EXPECT_EQ(m.client->ops(), std::vector<std::string>{"connect"});
}

TEST(HomeView, CurrentLineRow) {
  UiModel m;
  m.load(state_doc());
  HomeView home(m.model);
  QAbstractButton* row = home.current_line_button();
  // The children are looked up once and read again after each load. The row must therefore update
  // its widgets in place; if it rebuilt them, these pointers would no longer refer to what is
  // shown.
  auto* badge = row->findChild<LineRegionBadge*>(QStringLiteral("region-badge"));
  auto* name = row->findChild<QLabel*>(QStringLiteral("line-name"));
  auto* figures = row->findChild<QWidget*>(QStringLiteral("line-figures"));
  auto* latency = row->findChild<QLabel*>(QStringLiteral("line-latency"));
  ASSERT_TRUE(badge && name && figures && latency);
  EXPECT_EQ(name->text(), QStringLiteral("自动选择线路"));
  EXPECT_EQ(badge->content_name(), "point.3.connected.trianglepath.dotted");
  EXPECT_EQ(badge->tint(), palette::hero_blue());
  EXPECT_TRUE(figures->isHidden());
  EXPECT_EQ(row->toolTip(), QStringLiteral("查看线路"));
  EXPECT_EQ(row->accessibleDescription(), QStringLiteral("打开线路列表"));
  // A property that was never set also reads as an empty string, so this accepts both an unset and
  // an empty value.
  EXPECT_EQ(row->property("accessibleValue").toString(), QString());

  auto doc = state_doc();
  doc["selected_line"] = line_json("hk", "香港 02", "HK", "良好", 48, false);
  m.load(doc);
  EXPECT_EQ(name->text(), QStringLiteral("香港 02"));
  // No region images in the tests' empty bundle: the globe, not an empty tile.
  EXPECT_EQ(badge->content_name(), "globe");
  EXPECT_FALSE(figures->isHidden());
  EXPECT_EQ(latency->text(), QStringLiteral("约 48 ms"));
  // The quality "良好" stands for two bars; the latency has no part in the level.
  EXPECT_EQ(figures->findChild<SignalBars*>()->level(), 2);
  EXPECT_EQ(row->property("accessibleValue").toString(), QStringLiteral("中国香港"));

  // The quality is present and only the latency is missing, which is enough to hide the figures as
  // a whole, bars included.
  doc["selected_line"] = line_json("us", "US 01", "US", "优秀", std::nullopt);
  m.load(doc);
  EXPECT_TRUE(figures->isHidden());

  // Opening the lines section loads the list when none is loaded.
  row->click();
  EXPECT_EQ(m.model->section(), app::AppModel::Section::lines);
  EXPECT_EQ(m.client->ops(), std::vector<std::string>{"refresh_lines"});
}

TEST(HomeView, RightColumnHoldsTheSummaryAndTheCompactList) {
  UiModel m;
  auto doc = state_doc();
  // Four lines, one more than the compact list shows. With three or fewer, the row count below
  // could not tell a limited list from a complete one.
  doc["lines"] = json::Value::array({line_json("a", "A", "US"), line_json("b", "B", "CN"), line_json("c", "C", "HK"),
                                     line_json("d", "D", "JP")});
  m.load(doc);
  auto* summary = new QLabel(QStringLiteral("summary"));
  summary->setObjectName(QStringLiteral("account-summary"));
  HomeView home(m.model, summary);
  // findChild() looks only among descendants, so this proves that the view took the label, created
  // without a parent, into its own tree. The tree then also deletes it.
  EXPECT_EQ(home.findChild<QLabel*>(QStringLiteral("account-summary")), summary);
  ASSERT_TRUE(home.lines()->compact());
  EXPECT_EQ(home.lines()->rows().size(), 3u);
  EXPECT_FALSE(home.lines()->show_all_link()->isHidden());
}

}  // namespace
}  // namespace tvx::ui

namespace tvx::ui {
namespace {

// Texts drawn inside widgets go through the bundle's table, not Qt's own
// translator, and formats get their argument after the lookup.
TEST(HomeView, TextsComeFromTheBundleTable) {
  testing::TempBundle bundle;
  bundle.put("en.lproj/Localizable.json",
             R"({"未加速": "Not accelerating", "启动加速": "Start", "自动选择线路": "Automatic",)"
             R"( "约 %lld ms": "about %lld ms", "延迟为估算值。%@": "Estimated. %@",)"
             R"( "双击线路可直接启动加速。": "Double-click to start.", "免费": "Free"})");
  platform::BundleResources resources(bundle.root(), {"en"});
  // The table has to be in place before the view is built, because its labels look up their texts
  // while they are created.
  set_resources(resources);

  UiModel m;
  auto doc = state_doc();
  // The last two arguments make the latency an estimate and the line free. The row then needs both
  // the "约 %lld ms" format and the free badge from the table.
  doc["lines"] = json::Value::array({line_json("a", "A", "US", "优秀", 20, false, true)});
  m.load(doc);
  HomeView home(m.model);
  EXPECT_EQ(home.title_label()->text(), QStringLiteral("Not accelerating"));
  EXPECT_EQ(home.primary_button()->text(), QStringLiteral("Start"));
  EXPECT_EQ(home.current_line_button()->findChild<QLabel*>(QStringLiteral("line-name"))->text(),
            QStringLiteral("Automatic"));
  // Two lookups make up this text: the sentence with the placeholder and the hint put into it. If
  // the argument were inserted before the lookup, the key would not be found and the Chinese text
  // would remain.
  EXPECT_EQ(home.lines()->latency_note()->text(), QStringLiteral("Estimated. Double-click to start."));
  ASSERT_EQ(home.lines()->rows().size(), 1u);
  LineRow* row = home.lines()->rows()[0];
  EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("latency"))->text(), QStringLiteral("about 20 ms"));
  EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("free-badge"))->text(), QStringLiteral("Free"));

  // Replaces the English table before the local bundle goes out of scope. Tests that run later
  // compare with the Chinese source texts and would fail if the translations stayed in force.
  static const platform::BundleResources empty("", {platform::kDevelopmentLocalization});
  set_resources(empty);
}

}  // namespace
}  // namespace tvx::ui
