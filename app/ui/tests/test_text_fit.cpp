// Every text of the window fits its box: the home page in every tone and each
// section page signed in and out, in the main window at its minimum and its
// default size, with the shipped tables and the app's fonts. A wrapped label
// must be as high as its text needs at its width; a single-line one as wide as
// its text, unless it is one that ends in an ellipsis by design; a button as
// wide as its title.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "look/fonts.h"
#include "look/text_label.h"
#include "platform/bundle_resources.h"
#include "support/event_loop.h"
#include "support/ui_model.h"
#include "texts/texts.h"
#include "consent/consent_sheets.h"
#include "signin/login_sheet.h"
#include "window/root_view.h"

namespace tvx::ui {
namespace {

using testing::spin_for;
using testing::UiModel;

// What does not fit, one line per label, empty when everything does.
std::vector<std::string> misfits(QWidget* root) {
  // Collects the misfits instead of failing at the first, so that one run reports all of them.
  std::vector<std::string> out;
  for (QLabel* l : root->findChildren<QLabel*>()) {
    // isVisibleTo asks whether the label would show if root did, which leaves out hidden pages. A
    // label holding a pixmap draws no text, so there is nothing to measure.
    if (!l->isVisibleTo(root) || l->text().isEmpty() || !l->pixmap().isNull()) continue;
    // A plain QLabel fails the cast and stays in the check; only a TextLabel set to elide is
    // passed over.
    if (auto* t = dynamic_cast<TextLabel*>(l); t && t->elide() != Qt::ElideNone) continue;
    const QString what = l->objectName() + QStringLiteral(" \"") + l->text().left(40) + QStringLiteral("\"");
    if (l->wordWrap()) {
      // The height that the text takes when wrapped at the width the label has now. One pixel of
      // slack absorbs rounding: with a need of 41, a height of 40 passes and 39 is reported.
      const int need = l->heightForWidth(l->width());
      if (need > l->height() + 1)
        out.push_back(QStringLiteral("%1 needs %2 px high at %3 px, has %4")
                          .arg(what).arg(need).arg(l->width()).arg(l->height()).toStdString());
    } else {
      const QSize need = l->sizeHint();
      // The width is held against the size hint but the height against the font alone, so a label
      // squeezed below its hinted height still passes while one line of text fits. The message
      // prints the hint in both directions.
      if (need.width() > l->width() + 1 || l->fontMetrics().height() > l->height() + 1)
        out.push_back(QStringLiteral("%1 needs %2x%3, has %4x%5")
                          .arg(what).arg(need.width()).arg(need.height()).arg(l->width()).arg(l->height())
                          .toStdString());
    }
  }
  for (QPushButton* b : root->findChildren<QPushButton*>()) {
    if (!b->isVisibleTo(root) || b->text().isEmpty()) continue;
    // Title plus icon, without the style's padding or the gap between them, so this is the least a
    // button needs. A 60 px title with a 16 px icon needs 76 px, and a width of 75 is reported.
    const int need = b->fontMetrics().horizontalAdvance(b->text()) + (b->icon().isNull() ? 0 : b->iconSize().width());
    if (need > b->width())
      out.push_back(QStringLiteral("button \"%1\" needs %2 px, has %3").arg(b->text()).arg(need).arg(b->width())
                        .toStdString());
  }
  return out;
}

json::Value signed_out(json::Value doc) {
  // doc is a copy, here and in the two helpers below, so the base document stays as it is and the
  // helpers can be nested.
  doc["session"] = nullptr;
  doc["membership"] = nullptr;
  return doc;
}

json::Value with_lines(json::Value doc) {
  // The names differ in length and one line has an empty region, so that unequal rows are measured
  // together.
  doc["lines"] = json::Value::array({
      testing::line_json("hk-01", "香港 01 高速线路", "hk"),
      testing::line_json("jp-02", "东京 02 游戏专线（低延迟）", "jp", "良好", 80),
      testing::line_json("us-03", "洛杉矶 03", "us", "一般", 160, true, true),
      testing::line_json("xx-04", "备用线路", ""),
  });
  // The second entry has the longest of the four names, which makes it the hardest selected line
  // to fit.
  doc["selected_line"] = doc["lines"][1];
  return doc;
}

json::Value member(json::Value doc) {
  // Only the session is replaced; membership stays as the given document has it.
  doc["session"] = {{"uid", "500138000"},   {"has_token", true},    {"login_type_name", "手机登录"},
                    {"vip_type", 1},        {"vip_type_name", "普通会员"}, {"expire_time", 1'900'000'000},
                    {"phone", "13800138000"}, {"country_code", "86"}};
  return doc;
}

TEST(TextFit, EveryLabelFitsItsBoxAtTheMinimumAndDefaultSizes) {
  // Static, so the object still exists when later tests run with the resources set here.
  static const platform::BundleResources shipped(TVX_UI_RESOURCES, {"zh-Hans"});
  set_resources(shipped);
  // Has to come before any widget is built and measured, since every width and height below
  // depends on the font.
  fonts::install_application_font();

  const json::Value base = with_lines(testing::state_doc());
  json::Value failed = testing::with_vpn(member(base), "failed", "recover");
  // A message of two sentences, so the failure page is measured with a text that is long for its
  // box.
  failed["vpn"]["blocker"] = {{"code", "TUNNEL_FAILED"}, {"message", "启动加速超时。请重试或更换线路。"}};
  json::Value connected = testing::with_vpn(member(base), "connected", "disconnect", true);
  connected["vpn"]["connected_since_ms"] = 1'766'140'000'000;
  const struct {
    const char* name;
    json::Value doc;
    app::AppModel::Section section;
    bool section_shown = true;  // false: the privacy consent fills the window
  } cases[] = {
      {"privacy consent", [&] {
         // Only this case needs a change that no helper makes, so a lambda called on the spot
         // builds its document.
         json::Value d = signed_out(base);
         d["privacy_agreed"] = false;
         return d;
       }(), app::AppModel::Section::home, false},
      {"home idle signed out", signed_out(base), app::AppModel::Section::home},
      {"home idle signed in", member(base), app::AppModel::Section::home},
      {"home working", testing::with_vpn(member(base), "connecting", "wait"), app::AppModel::Section::home},
      {"home connected", connected, app::AppModel::Section::home},
      {"home attention", testing::with_vpn(member(base), "not_activated", "dismiss"), app::AppModel::Section::home},
      {"home needs config", testing::with_vpn(member(base), "needs_config", "configure"),
       app::AppModel::Section::home},
      {"home failure", failed, app::AppModel::Section::home},
      {"lines signed out", signed_out(base), app::AppModel::Section::lines},
      {"lines signed in", member(base), app::AppModel::Section::lines},
      {"membership signed out", signed_out(base), app::AppModel::Section::membership},
      {"membership signed in", member(base), app::AppModel::Section::membership},
      {"profile signed out", signed_out(base), app::AppModel::Section::profile},
      {"profile signed in", member(base), app::AppModel::Section::profile},
  };
  // Two sizes times 14 cases make 28 windows, each with a model of its own. The smaller size
  // equals the minimum set on the window.
  for (const QSize size : {QSize(880, 620), QSize(1080, 740)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
      // Declared before the window, so the window and the root view it owns are destroyed while
      // the model still exists.
      UiModel m;
      m.load(c.doc);
      QMainWindow window;
      window.setMinimumSize(880, 620);
      auto* root = new RootView(m.model, RootView::Options{[] {}, make_section_page, {}}, &window);
      window.setCentralWidget(root);
      window.resize(size);
      window.show();
      m.model->set_section(c.section);
      // Layout is settled by events, so the loop must turn before widths and heights mean
      // anything.
      spin_for(150);
      // These two stop the test, since measuring another layout or a window of another size would
      // prove nothing about this case.
      ASSERT_EQ(root->layout(), c.section_shown ? RootView::Layout::main : RootView::Layout::consent);
      ASSERT_EQ(window.size(), size);
      const auto bad = misfits(&window);
      for (const auto& b : bad) ADD_FAILURE() << b;
    }
  }
}

TEST(TextFit, EveryLabelOfTheSheetsFits) {
  static const platform::BundleResources shipped(TVX_UI_RESOURCES, {"zh-Hans"});
  set_resources(shipped);
  fonts::install_application_font();
  UiModel m;
  m.load(signed_out(testing::state_doc()));
  std::optional<std::string> region;
  const struct {
    const char* name;
    // The sheet is built when its case runs, not when the table is. The cases share one model, so
    // their order matters: the plain sign-in sheet is checked and destroyed before the next case
    // sets the error.
    std::function<QWidget*()> make;
  } cases[] = {
      {"sign-in", [&]() -> QWidget* { return new LoginSheet(*m.model, region, nullptr, {}); }},
      {"sign-in with an error", [&]() -> QWidget* {
         m.model->set_login_error(std::string("安全验证配置暂不可用，验证码未发送。请稍后重试。"));
         return new LoginSheet(*m.model, region, nullptr, {});
       }},
      {"VPN notice", [&]() -> QWidget* { return new TunnelNoticeSheet(*m.model); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QWidget> sheet(c.make());
    // No window gives the sheet a size here, so it takes the one it asks for itself.
    sheet->adjustSize();
    sheet->show();
    spin_for(150);
    for (const auto& b : misfits(sheet.get())) ADD_FAILURE() << b;
  }
}

}  // namespace
}  // namespace tvx::ui
