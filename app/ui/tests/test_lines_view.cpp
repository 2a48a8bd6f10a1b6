/*
 * Checks LinesView against a model whose client records the requests it sends: a test loads a JSON
 * state document, drives the model or the widgets, then reads back rows, labels and sent
 * operations. The same model is often reloaded after the view is built, so many checks rely on the
 * view updating itself without being rebuilt. The second constructor argument picks the compact
 * form (true) or the full page (false). Texts are compared literally, so a change of wording in
 * the view has to be repeated here.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <set>

#include "lines/lines_view.h"
#include "look/progress.h"
#include "look/symbols.h"
#include "model/app_model.h"
#include "support/mouse.h"
#include "support/ui_model.h"

namespace tvx::ui {
namespace {

using testing::line_json;
using testing::state_doc;
using testing::UiModel;
using testing::with_vpn;

// Ids run from l0 to l(n-1) and regions repeat every four lines, so l4 is CN again. The document
// is taken by value, so the caller's copy keeps its own lines.
json::Value with_lines(json::Value doc, int n) {
  json::Value lines = json::Value::array();
  const char* regions[] = {"CN", "HK", "US", "JP"};
  for (int i = 0; i < n; ++i) {
    lines.push_back(line_json("l" + std::to_string(i), "线路 " + std::to_string(i), regions[i % 4]));
  }
  doc["lines"] = lines;
  return doc;
}

// Ids come out in display order, so comparing against a list checks the order of the rows as well
// as which ones passed the filter.
std::vector<std::string> row_ids(const LinesView& v) {
  std::vector<std::string> out;
  for (LineRow* r : v.rows()) out.push_back(r->line().id);
  return out;
}

// The cases pin which state wins when several hold: a prepared connection keeps its own hint even
// while a request is running, and busy alone does not replace the double-click tip.
TEST(LinesView, SwitchHint) {
  struct Case {
    const char* name;
    std::function<void(UiModel&)> set;
    const char* hint;
  };
  const std::vector<Case> cases = {
      {"prepared", [](UiModel& m) { m.load(with_vpn(state_doc(), "not_activated", "dismiss")); },
       "结束当前准备后可切换线路。"},
      {"prepared while requesting",
       [](UiModel& m) {
         m.load(with_vpn(state_doc(), "not_activated", "dismiss"));
         m.model->set_requesting_connection(true);
       },
       "结束当前准备后可切换线路。"},
      {"requesting", [](UiModel& m) { m.model->set_requesting_connection(true); }, "连接准备期间无法切换线路。"},
      {"connected", [](UiModel& m) { m.load(with_vpn(state_doc(), "connected", "disconnect", true)); },
       "断开后可切换线路。"},
      {"in transition", [](UiModel& m) { m.load(with_vpn(state_doc(), "disconnecting", "wait")); },
       "断开后可切换线路。"},
      {"idle", [](UiModel&) {}, "双击线路可直接启动加速。"},
      {"busy is still the tip", [](UiModel& m) { m.model->set_busy(true); }, "双击线路可直接启动加速。"},
  };
  for (const Case& c : cases) {
    // A fresh model for each case keeps flags such as busy or requesting from leaking into the
    // next one. The setter runs after the base load, so a case that loads again replaces that
    // document.
    UiModel m;
    m.load(state_doc());
    c.set(m);
    EXPECT_EQ(LinesView::switch_hint(*m.model), c.hint) << c.name;
  }
}

TEST(LinesView, NoLinesShowsPlaceholderAndNoNote) {
  UiModel m;
  m.load(state_doc());
  LinesView page(m.model, false);
  // isHidden() reports the widget's own hide state. The page is never shown in this test, so
  // isVisible() would be false for every child and prove nothing.
  EXPECT_TRUE(page.latency_note()->isHidden());
  EXPECT_FALSE(page.empty_lines()->isHidden());
  EXPECT_EQ(page.empty_lines()->title()->text(), QStringLiteral("暂无线路"));
  EXPECT_TRUE(page.rows().empty());
  // Header and search stay.
  EXPECT_FALSE(page.search_field()->isHidden());
  EXPECT_EQ(page.search_field()->objectName(), QStringLiteral("line-search"));
  EXPECT_EQ(page.search_field()->placeholderText(), QStringLiteral("搜索线路或地区"));
  // The full form has no such link at all, hence null. The compact form does create it and hides
  // it while nothing is cut off.
  EXPECT_EQ(page.show_all_link(), nullptr);
}

TEST(LinesView, SearchThatMatchesNothingKeepsTheNote) {
  UiModel m;
  m.load(with_lines(state_doc(), 2));
  LinesView page(m.model, false);
  EXPECT_EQ(row_ids(page), (std::vector<std::string>{"l0", "l1"}));
  EXPECT_TRUE(page.clear_button()->isHidden());

  page.search_field()->setText(QStringLiteral("nothing"));
  // QLineEdit emits textEdited only for edits by the user, not for setText(), so the test emits it
  // by hand to carry the text into the model's query.
  emit page.search_field()->textEdited(QStringLiteral("nothing"));
  EXPECT_EQ(m.model->query(), "nothing");
  EXPECT_TRUE(page.rows().empty());
  EXPECT_FALSE(page.empty_lines()->isHidden());
  EXPECT_EQ(page.empty_lines()->title()->text(), QStringLiteral("没有匹配的线路"));
  // The note depends on the model having lines, not on the search finding some: two are loaded and
  // none match, yet it stays. With no lines loaded it is hidden.
  EXPECT_FALSE(page.latency_note()->isHidden());
  EXPECT_FALSE(page.clear_button()->isHidden());
  EXPECT_EQ(page.clear_button()->accessibleName(), QStringLiteral("清除搜索"));

  // Clearing empties the query and the filter at once.
  page.clear_button()->click();
  EXPECT_EQ(m.model->query(), "");
  EXPECT_EQ(page.search_field()->text(), QString());
  EXPECT_EQ(row_ids(page), (std::vector<std::string>{"l0", "l1"}));
  EXPECT_TRUE(page.clear_button()->isHidden());
  EXPECT_TRUE(page.empty_lines()->isHidden());
}

TEST(LinesView, LatencyNoteCarriesTheHint) {
  UiModel m;
  m.load(with_lines(with_vpn(state_doc(), "connected", "disconnect", true), 1));
  LinesView page(m.model, true);
  EXPECT_EQ(page.latency_note()->text(), QStringLiteral("延迟为估算值。断开后可切换线路。"));
  // The second load goes to the model only. The existing page has to pick up the new hint by
  // itself.
  m.load(with_lines(state_doc(), 1));
  EXPECT_EQ(page.latency_note()->text(), QStringLiteral("延迟为估算值。双击线路可直接启动加速。"));
}

TEST(LinesView, CompactFormListsThreeAndLinksToThePage) {
  struct Case {
    int lines;
    std::size_t rows;
    bool link;
  };
  // Three and four lines bracket the limit: three fit with no link, while four give three rows and
  // a visible link.
  for (Case c : std::vector<Case>{{1, 1, false}, {3, 3, false}, {4, 3, true}, {7, 3, true}}) {
    UiModel m;
    m.load(with_lines(state_doc(), c.lines));
    LinesView compact(m.model, true);
    EXPECT_EQ(compact.rows().size(), c.rows) << c.lines;
    ASSERT_NE(compact.show_all_link(), nullptr);
    EXPECT_EQ(!compact.show_all_link()->isHidden(), c.link) << c.lines;
    if (c.link) {
      // The link counts every line, not just those left out: with seven lines it says 7, not 4.
      EXPECT_EQ(compact.show_all_link()->text(), QStringLiteral("查看全部 %1 条线路").arg(c.lines));
      compact.show_all_link()->click();
      EXPECT_EQ(m.model->section(), app::AppModel::Section::lines);
    }
  }
  // The full form lists every match.
  UiModel m;
  m.load(with_lines(state_doc(), 7));
  LinesView page(m.model, false);
  EXPECT_EQ(page.rows().size(), 7u);
}

TEST(LinesView, RowsFollowTheSelectionAndTheModel) {
  UiModel m;
  auto doc = with_lines(state_doc(), 3);
  // The selection is a copy of the whole line object, not just its id. Index 1 here must mark the
  // second row.
  doc["selected_line"] = doc["lines"][1];
  m.load(doc);
  LinesView page(m.model, false);
  ASSERT_EQ(page.rows().size(), 3u);
  EXPECT_FALSE(page.rows()[0]->selected());
  EXPECT_TRUE(page.rows()[1]->selected());
  EXPECT_TRUE(page.rows()[0]->isEnabled());

  doc["selected_line"] = doc["lines"][2];
  m.load(doc);
  // rows() is read again after each load, so these checks hold whether the view reuses its row
  // widgets or builds new ones.
  EXPECT_FALSE(page.rows()[1]->selected());
  EXPECT_TRUE(page.rows()[2]->selected());

  doc["selected_line"] = nullptr;
  m.load(doc);
  for (LineRow* r : page.rows()) EXPECT_FALSE(r->selected());

  m.model->set_busy(true);
  for (LineRow* r : page.rows()) EXPECT_FALSE(r->isEnabled());
  EXPECT_FALSE(page.refresh_button()->isEnabled());
  m.model->set_busy(false);
  EXPECT_TRUE(page.refresh_button()->isEnabled());
}

TEST(LinesView, RefreshAndLoadingIndicator) {
  for (bool reduced : {false, true}) {
    // Set before the page exists, so that the indicator made later by the refresh follows it: a
    // clock with reduced motion, a spinner without.
    set_reduce_motion(reduced);
    UiModel m;
    m.load(with_lines(state_doc(), 1));
    LinesView page(m.model, false);
    EXPECT_EQ(page.loading_indicator(), nullptr);
    EXPECT_EQ(page.refresh_button()->toolTip(), QStringLiteral("刷新线路"));
    EXPECT_EQ(page.refresh_button()->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    page.refresh_button()->click();
    EXPECT_EQ(m.client->ops(), std::vector<std::string>{"refresh_lines"});
    ASSERT_NE(page.loading_indicator(), nullptr);
    EXPECT_EQ(page.loading_indicator()->accessibleName(), QStringLiteral("正在加载线路"));
    EXPECT_EQ(page.loading_indicator()->objectName(), reduced ? QStringLiteral("clock") : QStringLiteral("spinner"));
    if (reduced) {
      EXPECT_EQ(symbol_of(page.loading_indicator()), "clock");
    }
    // A second refresh while one loads sends nothing (the model guards it).
    m.model->set_busy(false);
    page.refresh_button()->click();
    EXPECT_EQ(m.client->ops().size(), 1u);
    m.client->answer({{"ok", true}, {"data", with_lines(state_doc(), 2)}});
    EXPECT_EQ(page.loading_indicator(), nullptr);
    EXPECT_EQ(page.rows().size(), 2u);
  }
  // The setting outlives the model and the page. The last pass left it true, which would otherwise
  // carry over into later tests of the same process.
  set_reduce_motion(false);

  UiModel m;
  LinesView compact(m.model, true);
  EXPECT_EQ(compact.refresh_button()->toolButtonStyle(), Qt::ToolButtonIconOnly);
}

// As many columns of at least 300 as the width holds, 10 apart.
TEST(LinesView, FullFormGridAdaptsItsColumns) {
  struct Case {
    int width, columns;
  };
  // Two columns need 300 + 10 + 300 = 610, so 609 still gives one. Three need 920, which 930 holds
  // with 10 to spare.
  for (Case c : std::vector<Case>{{300, 1}, {609, 1}, {610, 2}, {930, 3}}) {
    UiModel m;
    m.load(with_lines(state_doc(), 4));
    LinesView page(m.model, false);
    page.resize(c.width, 800);
    page.show();
    QCoreApplication::processEvents();
    // Rows in one column share an x, so the number of distinct values is the number of columns.
    // Four lines are enough to fill the widest case, which has three.
    std::set<int> xs;
    for (LineRow* r : page.rows()) xs.insert(r->x());
    EXPECT_EQ(static_cast<int>(xs.size()), c.columns) << c.width;
  }
}

// The first click of a double click already selects the line and disables the row. The second
// press must still start the connection.
TEST(LinesView, DoubleClickOnARowStartsFromTheLinesPage) {
  UiModel m;
  m.load(with_lines(state_doc(), 2));
  m.model->set_section(app::AppModel::Section::lines);
  LinesView page(m.model, false);
  page.resize(700, 400);
  page.show();
  LineRow* row = page.rows()[1];
  testing::click(row);
  // Nothing answers select_line in this test, so the model is still busy when the second press
  // arrives.
  ASSERT_EQ(m.client->ops(), std::vector<std::string>{"select_line"});
  ASSERT_FALSE(row->isEnabled());  // busy with the selection
  testing::mouse(row, QEvent::MouseButtonDblClick, Qt::LeftButton);
  testing::mouse(row, QEvent::MouseButtonRelease, Qt::NoButton);
  EXPECT_EQ(m.client->ops(), (std::vector<std::string>{"select_line", "connect"}));
  EXPECT_EQ(m.client->sent[1]["key"], "l1");
  EXPECT_EQ(m.model->section(), app::AppModel::Section::home);
}

}  // namespace
}  // namespace tvx::ui
