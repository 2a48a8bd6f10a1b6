/*
 * Checks the parts a line list is made of: latency texts, signal bars, region badges, the rows and
 * the notice shown in place of an empty list. Lines are built from JSON and given to widgets over
 * a test model, whose client records the requests they cause. Looks are checked by drawing a
 * widget and comparing single pixels with colours blended from the palette; behaviour is checked
 * through the model's section and the recorded requests. The resource bundle is global, so tests
 * that switch it set it before building a badge and put an empty one back at the end.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QEnterEvent>
#include <QMouseEvent>

#include "lines/line_graphics.h"
#include "lines/line_row.h"
#include "look/fonts.h"
#include "look/palette.h"
#include "look/symbols.h"
#include "model/app_model.h"
#include "support/mouse.h"
#include "support/pixels.h"
#include "support/ui_model.h"
#include "platform/bundle_resources.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

using testing::line_json;
using testing::state_doc;
using testing::UiModel;
using testing::with_vpn;

// The result is dereferenced without a check, so callers may pass only JSON that from_json
// accepts, such as what line_json builds.
app::SpeedLine line(const json::Value& j) { return *app::SpeedLine::from_json(j); }

// With lines loaded, so switching to the lines section loads nothing.
json::Value doc_with_lines(json::Value doc = state_doc()) {
  // The keys matter: the tests that start a connection build their rows for "us-2" and "cn-1", so
  // those rows stand for lines the model knows.
  doc["lines"] = json::Value::array({line_json("us-2", "US 02", "US"), line_json("cn-1", "CN 01", "CN")});
  return doc;
}

// Gives null when no child has both the type and the name. Tests rely on that to show that a row
// leaves a part out instead of hiding it.
template <class T>
T* child(QWidget* w, const char* name) {
  return w->findChild<T*>(QString::fromLatin1(name));
}

TEST(LineRow, LatencyTexts) {
  struct Case {
    std::optional<long long> ping;
    bool measured;
    // No value means that no text is made at all, which differs from an empty string; comparing
    // the optionals keeps the two apart.
    std::optional<QString> text, accessible;
  };
  // Without a latency the measured flag has no effect. Zero still counts as a latency, and 42
  // reads "42 ms" when measured and "约 42 ms" when estimated.
  const std::vector<Case> cases = {
      {std::nullopt, true, std::nullopt, std::nullopt},
      {std::nullopt, false, std::nullopt, std::nullopt},
      {0, true, QStringLiteral("0 ms"), QStringLiteral("延迟 0 毫秒")},
      {42, true, QStringLiteral("42 ms"), QStringLiteral("延迟 42 毫秒")},
      {42, false, QStringLiteral("约 42 ms"), QStringLiteral("估算延迟 42 毫秒")},
  };
  for (const Case& c : cases) {
    auto l = line(line_json("k", "n", "CN", "优秀", c.ping, c.measured));
    EXPECT_EQ(latency_text(l), c.text);
    EXPECT_EQ(latency_accessible_text(l), c.accessible);
  }
}

// The bars as drawn: bar i is 3i + 3 high; up to the level in the level's
// colour, the rest faint. On the home page's dark card the colours are the
// dark appearance's, so even one bar stands out from the navy.
TEST(SignalBars, BarsAsDrawnByQuality) {
  const QColor paper(Qt::white), navy = palette::hero_base();
  // The quality has to match exactly. A trailing space or the English word falls back to one bar
  // in the warning colour, while an empty text lights none. That last row needs no colours, since
  // they are read only for lit bars.
  const struct {
    const char* quality;
    int level;
    QColor light, dark;
  } cases[] = {
      {"优秀", 3, palette::success(Appearance::light), palette::success(Appearance::dark)},
      {"良好", 2, palette::accent(Appearance::light), palette::accent(Appearance::dark)},
      {"一般", 1, palette::warning(Appearance::light), palette::warning(Appearance::dark)},
      {"优秀 ", 1, palette::warning(Appearance::light), palette::warning(Appearance::dark)},
      {"excellent", 1, palette::warning(Appearance::light), palette::warning(Appearance::dark)},
      {"", 0, QColor(), QColor()},
  };
  for (const auto& c : cases) {
    for (bool dark : {false, true}) {
      SCOPED_TRACE(std::string(c.quality) + (dark ? " on the card" : " on a list"));
      QWidget surface;
      // The surface has to paint its own background; the pixel checks compare with the paper or
      // navy colour and need to know what lies behind the bars.
      surface.setAutoFillBackground(true);
      QPalette pal = surface.palette();
      pal.setColor(QPalette::Window, dark ? navy : paper);
      surface.setPalette(pal);
      SignalBars bars(c.quality, &surface);
      bars.set_on_dark(dark);
      surface.resize(bars.size());
      EXPECT_EQ(bars.level(), c.level);
      const QImage image = testing::rendered(&surface);
      for (int i = 1; i <= 3; ++i) {
        // Lands inside bar i: the bars before it are skipped by their width and spacing, then 1.5
        // is added and rounded down, which gives x = 1 for the first bar.
        const int x = static_cast<int>((i - 1) * (SignalBars::kBarWidth + SignalBars::kSpacing) + 1.5);
        const int top = bars.height() - static_cast<int>(SignalBars::bar_height(i));
        // The pixel just above a bar must be background. The bars are 6, 9 and 12 high, so one as
        // high as the widget has no pixel above it and is let through by the first condition. The
        // corner serves as background because the first bar is only 6 high.
        EXPECT_TRUE(top == 0 || image.pixelColor(x, top - 1) == image.pixelColor(0, 0)) << "bar " << i << " is 3i + 3 high";
        // Near the bottom edge, where even the lowest bar is drawn, so one height works for all
        // three.
        const QColor drawn = image.pixelColor(x, bars.height() - 2);
        if (i <= c.level) {
          const QColor want = dark ? c.dark : c.light;
          EXPECT_TRUE(testing::near(drawn, want, 8)) << "bar " << i << ": " << drawn.name().toStdString();
          if (dark) {
            EXPECT_GE(testing::contrast(drawn, navy), 3.0) << "bar " << i << " on the card";
          }
        } else {
          // Faint: seen, yet well below a lit bar.
          const double seen = testing::contrast(drawn, dark ? navy : paper);
          // The two limits bound the faint bars from both sides: above 1.1 they can still be made
          // out, and below 2.5 they are not taken for lit ones.
          EXPECT_GT(seen, 1.1) << "bar " << i;
          EXPECT_LT(seen, 2.5) << "bar " << i << " is faint";
        }
      }
    }
  }
}

TEST(LineRegionBadge, ContentByMarkNeverAnEmptyTileOrABox) {
  using Content = LineRegionBadge::Content;
  // The two regional indicator letters J and P, which a font with flags joins into a single
  // picture.
  const QString japan = QStringLiteral("\U0001F1EF\U0001F1F5");
  // Where no font draws the flag as one picture, the globe stands in.
  const bool flags = flag_drawable(japan, fonts::system(22));
  struct Case {
    std::optional<std::string> region;  // nullopt: the automatic choice
    bool shipped;                       // the bundle ships the region images
    Content content;
    std::string name;
  };
  // The code is trimmed and its case ignored, so " hk " finds its image. The expectation for "JP"
  // follows what the fonts of this machine can draw, so the test passes with and without a flag
  // font.
  const std::vector<Case> cases = {
      {"CN", true, Content::image, "icon_china"},
      {" hk ", true, Content::image, "icon_hk"},
      {"us", true, Content::image, "icon_us"},
      {"CN", false, Content::symbol, "globe"},
      {"HK", false, Content::symbol, "globe"},
      {"JP", true, flags ? Content::flag : Content::symbol, flags ? japan.toStdString() : "globe"},
      {"", true, Content::symbol, "globe"},
      {"ZZ", true, Content::symbol, "globe"},
      {std::nullopt, true, Content::symbol, "point.3.connected.trianglepath.dotted"},
  };
  static const platform::BundleResources shipped(TVX_UI_RESOURCES, {"zh-Hans"});
  static const platform::BundleResources bare("", {"zh-Hans"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region.value_or("automatic") + (c.shipped ? " shipped" : " bare"));
    set_resources(c.shipped ? shipped : bare);
    std::optional<app::LineRegion> region;
    // An absent region and an empty code are different cases: the first is the automatic choice
    // with its own symbol, the second an unknown region that gets the globe.
    if (c.region) region = app::LineRegion::from_code(*c.region);
    LineRegionBadge badge(region, palette::accent());
    EXPECT_EQ(badge.content(), c.content);
    EXPECT_EQ(badge.content_name(), c.name);
    // The size is the same for an image, a flag and a symbol, so names in a list start at the same
    // place.
    EXPECT_EQ(badge.size(), QSize(36, 30));
  }
  set_resources(bare);
}

TEST(LineRegionBadge, ImageKeepsItsColoursOnADisabledRow) {
  static const platform::BundleResources shipped(TVX_UI_RESOURCES, {"zh-Hans"});
  static const platform::BundleResources bare("", {"zh-Hans"});
  set_resources(shipped);
  QWidget row;
  // The badge is not disabled itself but inherits the state from its parent, as it does inside a
  // disabled row.
  row.setEnabled(false);
  LineRegionBadge badge(app::LineRegion::from_code("CN"), palette::accent(), &row);
  ASSERT_EQ(badge.content(), LineRegionBadge::Content::image);
  // The middle of the picture is its red, not a grey of a disabled pixmap.
  const QColor middle = badge.grab().toImage().pixelColor(badge.width() / 2, badge.height() / 2);
  // A grey has equal channels, so it cannot pass both limits at once: red above 170 would put
  // green above 170 too, far over the 90 allowed below.
  EXPECT_GT(middle.red(), 170) << middle.name().toStdString();
  EXPECT_LT(middle.green(), 90) << middle.name().toStdString();
  set_resources(bare);
}

TEST(LineRegionBadge, FlagDrawableOnlyAsOnePicture) {
  const QFont font = fonts::system(22);
  // Two letters drawn apart and an empty text are no flag.
  EXPECT_FALSE(flag_drawable(QStringLiteral("JP"), font));
  EXPECT_FALSE(flag_drawable(QString(), font));
}

// The row as drawn: the surface with an accent tint of 0.12 while selected
// or pressed, 0.05 while hovered and enabled, none otherwise; its edge in
// the accent at 0.55 when selected, else the separator colour at 0.72.
TEST(LineRowStyle, RowAsDrawn) {
  // The rows also fix which state wins. Selected and hovered gives 0.12, not 0.05 or their sum,
  // and disabling removes the hover tint but not the one of the selection.
  const struct {
    const char* name;
    bool selected, pressed, hovered, enabled;
    double tint;
    bool accent_edge;
    double edge;
  } cases[] = {
      {"plain", false, false, false, true, 0, false, 0.72},
      {"hovered", false, false, true, true, 0.05, false, 0.72},
      {"hovered while disabled", false, false, true, false, 0, false, 0.72},
      {"pressed", false, true, false, true, 0.12, false, 0.72},
      {"selected", true, false, false, true, 0.12, true, 0.55},
      {"selected and disabled", true, false, false, false, 0.12, true, 0.55},
      {"selected and hovered", true, false, true, true, 0.12, true, 0.55},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UiModel m;
    m.load(doc_with_lines());
    LineRow row(m.model, line(line_json("us-2", "US 02", "US")), c.selected);
    row.resize(300, 60);
    row.setEnabled(c.enabled);
    row.setDown(c.pressed);
    if (c.hovered) {
      // The event goes straight to the row, also when it is disabled, so the row has to check for
      // itself whether hovering may tint it.
      QEnterEvent enter(QPointF(20, 20), QPointF(20, 20), QPointF(20, 20));
      QCoreApplication::sendEvent(&row, &enter);
    }
    const QImage image = testing::rendered(&row);
    const QColor fill = testing::blend(palette::accent(), c.tint, palette::surface());
    // Left of the badge, clear of the rounded corners.
    const QColor inside = image.pixelColor(5, 30);
    EXPECT_TRUE(testing::near(inside, fill, 3)) << inside.name().toStdString() << " for " << fill.name().toStdString();
    // The 1-wide edge at the top, half a pixel in: the whole top row.
    QColor edge = c.accent_edge ? palette::accent() : palette::separator();
    // The colour's own alpha is multiplied in, since a separator can be translucent already: at an
    // alpha of 0.5 it would be drawn at 0.5 × 0.72 = 0.36. The edge lies over the tinted fill, so
    // that is the base here and not the plain surface.
    const QColor want = testing::blend(edge, edge.alphaF() * c.edge, fill);
    const QColor top = image.pixelColor(150, 0);
    EXPECT_TRUE(testing::near(top, want, 6)) << top.name().toStdString() << " for " << want.name().toStdString();
  }
}

TEST(LineRow, ShowsTheLine) {
  UiModel m;
  m.load(state_doc());
  LineRow free_row(m.model, line(line_json("hk-1", "香港 01", "HK", "良好", 35, true, true)), true);
  EXPECT_EQ(free_row.objectName(), QStringLiteral("line-hk-1"));
  EXPECT_EQ(child<QLabel>(&free_row, "name")->text(), QStringLiteral("香港 01"));
  EXPECT_EQ(child<QLabel>(&free_row, "region")->text(), QStringLiteral("中国香港"));
  ASSERT_NE(child<QLabel>(&free_row, "free-badge"), nullptr);
  EXPECT_EQ(child<QLabel>(&free_row, "free-badge")->text(), QStringLiteral("免费"));
  EXPECT_EQ(child<QLabel>(&free_row, "latency")->text(), QStringLiteral("35 ms"));
  EXPECT_EQ(child<QLabel>(&free_row, "latency")->accessibleName(), QStringLiteral("延迟 35 毫秒"));
  EXPECT_EQ(child<QLabel>(&free_row, "quality")->text(), QStringLiteral("良好"));
  EXPECT_EQ(child<SignalBars>(&free_row, "signal-bars")->level(), 2);
  // No region images in the tests' empty bundle: the globe.
  EXPECT_EQ(child<LineRegionBadge>(&free_row, "region-badge")->content_name(), "globe");
  EXPECT_TRUE(free_row.isChecked());

  // A line with no region, quality or latency. The row must not create the labels for the missing
  // values, while the region label stays and says that the region is unknown.
  LineRow bare(m.model, line(line_json("x", "无名", "", "", std::nullopt)), false);
  EXPECT_EQ(child<QLabel>(&bare, "free-badge"), nullptr);
  EXPECT_EQ(child<QLabel>(&bare, "latency"), nullptr);
  EXPECT_EQ(child<QLabel>(&bare, "quality"), nullptr);
  EXPECT_EQ(child<SignalBars>(&bare, "signal-bars"), nullptr);
  EXPECT_EQ(child<QLabel>(&bare, "region")->text(), QStringLiteral("地区未知"));
  EXPECT_FALSE(bare.isChecked());

  // The mark keeps its place when hidden, so rows line up.
  QLabel* mark = child<QLabel>(&bare, "selection-mark");
  EXPECT_TRUE(mark->isHidden());
  EXPECT_TRUE(mark->sizePolicy().retainSizeWhenHidden());
  EXPECT_EQ(mark->width(), 15);
  EXPECT_EQ(symbol_of(mark), "checkmark.circle.fill");
  bare.set_selected(true);
  EXPECT_FALSE(mark->isHidden());
}

// Every state in which the model refuses a line change disables the rows.
TEST(LineRow, EnabledOnlyWhenALineMayBeChosen) {
  struct Case {
    const char* name;
    std::function<void(UiModel&)> set;
    bool enabled;
  };
  // The rows are built after the state is set, so this covers the check made on construction.
  // Either flag, busy or a requested connection, is enough to disable a row even though the tunnel
  // is still idle.
  const std::vector<Case> cases = {
      {"idle with consent", [](UiModel&) {}, true},
      {"connected", [](UiModel& m) { m.load(with_vpn(state_doc(), "connected", "disconnect", true)); }, false},
      {"busy", [](UiModel& m) { m.model->set_busy(true); }, false},
      {"connecting", [](UiModel& m) { m.model->set_requesting_connection(true); }, false},
      {"in transition", [](UiModel& m) { m.load(with_vpn(state_doc(), "connecting", "wait")); }, false},
      {"prepared", [](UiModel& m) { m.load(with_vpn(state_doc(), "not_activated", "dismiss")); }, false},
      {"no consent",
       [](UiModel& m) {
         auto d = state_doc();
         d["privacy_agreed"] = false;
         m.load(d);
       },
       false},
  };
  for (const Case& c : cases) {
    UiModel m;
    m.load(state_doc());
    c.set(m);
    LineRow row(m.model, line(line_json("a", "A", "US")), false);
    EXPECT_EQ(row.isEnabled(), c.enabled) << c.name;
  }
}

TEST(LineRow, ClickSelectsDoubleClickStarts) {
  UiModel m;
  m.load(doc_with_lines());
  // Starts in the lines section, so that the later switch to home can only come from the double
  // click.
  m.model->set_section(app::AppModel::Section::lines);
  LineRow row(m.model, line(line_json("us-2", "US 02", "US")), false);
  row.resize(320, 60);
  row.show();
  testing::click(&row);
  ASSERT_EQ(m.client->ops(), std::vector<std::string>{"select_line"});
  EXPECT_EQ(m.client->sent[0]["key"], "us-2");
  // The selection made the model busy and so disabled the row before the
  // second click of the pair arrived; the pair still starts.
  row.refresh();
  // Confirms the condition the rest of the test depends on. With the row still enabled, the double
  // click would pass without showing that the pair survives the disabling.
  ASSERT_FALSE(row.isEnabled());
  // Qt's own widget handling drops mouse events on a disabled widget, so the row has to take the
  // double click before that point. The full list of requests below also shows that the line is
  // not selected a second time.
  testing::mouse(&row, QEvent::MouseButtonDblClick, Qt::LeftButton);
  testing::mouse(&row, QEvent::MouseButtonRelease, Qt::NoButton);
  EXPECT_EQ(m.model->section(), app::AppModel::Section::home);
  ASSERT_EQ(m.client->ops(), (std::vector<std::string>{"select_line", "connect"}));
  EXPECT_EQ(m.client->sent[1]["key"], "us-2");
}

TEST(LineRow, StartWithLineGuards) {
  struct Case {
    const char* name;
    std::function<void(UiModel&)> set;
    bool starts;
  };
  // The documents loaded here keep the lines, because a later load replaces the whole state and a
  // switch of section with an empty list would add a request of its own to the count.
  const std::vector<Case> cases = {
      {"idle", [](UiModel&) {}, true},
      // Busy is the model's to judge: the row still switches and asks.
      {"busy", [](UiModel& m) { m.model->set_busy(true); }, true},
      {"connected", [](UiModel& m) { m.load(doc_with_lines(with_vpn(state_doc(), "connected", "disconnect", true))); }, false},
      {"transitioning", [](UiModel& m) { m.model->set_requesting_disconnect(true); }, false},
      {"prepared", [](UiModel& m) { m.load(doc_with_lines(with_vpn(state_doc(), "not_activated", "dismiss"))); },
       false},
      {"withdrawing consent", [](UiModel& m) { m.model->set_withdrawing_privacy_consent(true); }, false},
  };
  for (const Case& c : cases) {
    UiModel m;
    m.load(doc_with_lines());
    m.model->set_section(app::AppModel::Section::lines);
    c.set(m);
    LineRow row(m.model, line(line_json("cn-1", "CN 01", "CN")), false);
    // The accessibility action runs the same start.
    QAction* start = row.findChild<QAction*>(QStringLiteral("start-with-line"));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->text(), QStringLiteral("启动加速"));
    start->trigger();
    // A start shows in two places, the section and the request. Checking both catches a row that
    // switches to home and then asks for nothing, or one that is refused but still leaves the
    // list.
    EXPECT_EQ(m.model->section() == app::AppModel::Section::home, c.starts) << c.name;
    EXPECT_EQ(m.client->ops().size(), c.starts ? 1u : 0u) << c.name;
    if (c.starts) {
      EXPECT_EQ(m.client->ops()[0], "connect");
      EXPECT_EQ(m.client->sent[0]["key"], "cn-1");
    }
  }
}

TEST(LineRow, DisabledRowIgnoresClicksAndHover) {
  UiModel m;
  // A connected tunnel rules out a change of line and so disables the row, although it is the
  // selected one.
  m.load(with_vpn(state_doc(), "connected", "disconnect", true));
  LineRow row(m.model, line(line_json("a", "A", "US")), true);
  row.resize(320, 60);
  row.show();
  testing::click(&row);
  testing::double_click(&row);
  EXPECT_TRUE(m.client->sent.empty());
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(&row, &enter);
  // The pointer has entered, yet the tint is neither lowered to the 0.05 of hovering nor removed
  // because the row is disabled.
  EXPECT_DOUBLE_EQ(row.fill_opacity(), 0.12);  // selected keeps its tint
  EXPECT_TRUE(row.border().accent);
  EXPECT_DOUBLE_EQ(row.border().opacity, 0.55);
}

TEST(EmptyLines, TellsLoadingNoMatchAndNoLinesApart) {
  UiModel m;
  m.load(state_doc());
  EmptyLines empty(m.model);
  EXPECT_EQ(empty.title()->text(), QStringLiteral("暂无线路"));
  EXPECT_EQ(empty.detail()->text(), QStringLiteral("刷新后可查看可用线路。"));
  EXPECT_FALSE(empty.detail()->isHidden());
  EXPECT_EQ(symbol_of(empty.icon()), "point.3.connected.trianglepath.dotted");

  m.model->set_loading_lines(true);
  // The notice is brought up to date by hand after the flag changes; refresh() reads the model
  // again and chooses the texts anew.
  empty.refresh();
  EXPECT_EQ(empty.title()->text(), QStringLiteral("正在加载线路"));
  EXPECT_TRUE(empty.detail()->isHidden());

  auto doc = state_doc();
  // One line is loaded and the query matches nothing in "Alpha". The list is empty only because of
  // the search, which has to read differently from having no lines at all.
  doc["lines"] = json::Value::array({line_json("a", "Alpha", "US")});
  m.load(doc);
  // Loading ends before the query is checked, since the loading notice would otherwise compete
  // with the one for no match.
  m.model->set_loading_lines(false);
  m.model->set_query("zzz");
  empty.refresh();
  EXPECT_EQ(empty.title()->text(), QStringLiteral("没有匹配的线路"));
  EXPECT_EQ(empty.detail()->text(), QStringLiteral("试试其他名称，或清空搜索。"));
  EXPECT_EQ(symbol_of(empty.icon()), "magnifyingglass");
}

}  // namespace
}  // namespace tvx::ui
