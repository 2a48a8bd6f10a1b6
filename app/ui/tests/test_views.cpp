// The shared look and the small views of sign-in and the legal links, drawn
// offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "calling/calling_code_picker.h"
#include "legal/legal_views.h"
#include "look/brand_mark.h"
#include "look/hover_highlight.h"
#include "look/page_heading.h"
#include "look/palette.h"
#include "look/panel.h"
#include "platform/bundle_resources.h"
#include "support/event_loop.h"
#include "support/temp_bundle.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

using testing::TempBundle;

TEST(Palette, AppearanceColoursFollowTheAppearanceFixedOnesDoNot) {
  struct Case {
    const char* name;
    QColor (*color)(Appearance);
    std::uint32_t light, dark;
  } cases[] = {
      {"accent", palette::accent, 0x135FC7, 0x79B6FF},
      {"success", palette::success, 0x006A56, 0x83DFC5},
      {"warning", palette::warning, 0x825100, 0xF5C786},
      {"danger", palette::danger, 0xA9362E, 0xFF9E94},
  };
  for (const auto& c : cases) {
    // rgb() carries alpha in its top byte, so the mask is needed before comparing: an opaque
    // accent reads 0xFF135FC7 and becomes 0x135FC7. Alpha is checked on its own below.
    EXPECT_EQ(c.color(Appearance::light).rgb() & 0xFFFFFF, c.light) << c.name;
    // An unknown appearance must fall back to the light colours.
    EXPECT_EQ(c.color(Appearance::unknown).rgb() & 0xFFFFFF, c.light) << c.name;
    EXPECT_EQ(c.color(Appearance::dark).rgb() & 0xFFFFFF, c.dark) << c.name;
    EXPECT_EQ(c.color(Appearance::dark).alpha(), 255) << c.name;
  }
  // These functions take no appearance, so there is one expected value for each.
  struct Fixed {
    QColor color;
    int r, g, b;
  } fixed[] = {
      {palette::hero_base(), 16, 29, 52},      {palette::hero_raised(), 36, 71, 108},
      {palette::hero_text(), 237, 245, 255},   {palette::hero_muted_text(), 188, 205, 228},
      {palette::hero_blue(), 145, 199, 255},   {palette::hero_green(), 131, 223, 197},
      {palette::hero_amber(), 255, 208, 151},  {palette::hero_red(), 255, 171, 159},
      {palette::action_blue(), 29, 102, 202},  {palette::action_slate(), 54, 77, 107},
  };
  for (const auto& f : fixed) {
    EXPECT_EQ(f.color.red(), f.r);
    EXPECT_EQ(f.color.green(), f.g);
    EXPECT_EQ(f.color.blue(), f.b);
    EXPECT_EQ(f.color.alpha(), 255);
  }
  QPalette dark;
  // Only the window colour is set in either palette, so it is what must decide: 30 of 255 counts
  // as dark, 240 as light.
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  QPalette light;
  light.setColor(QPalette::Window, QColor(240, 240, 240));
  EXPECT_EQ(appearance_of(dark), Appearance::dark);
  EXPECT_EQ(appearance_of(light), Appearance::light);
}

TEST(BrandMark, ImageOrDrawnFallbackInTheSameFrame) {
  TempBundle b;
  platform::BundleResources none(b.root(), {"zh-Hans"});
  EXPECT_FALSE(load_brand_mark_image(none));
  b.put("TolvexMark.png", "not a png");
  // A file that cannot be decoded must give the same empty result as the absent file above, so
  // callers have a single failure case to handle.
  EXPECT_FALSE(load_brand_mark_image(none));
  platform::BundleResources shipped(TVX_UI_RESOURCES, {"zh-Hans"});
  auto image = load_brand_mark_image(shipped);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), image->height());

  // Runs once with the image and once without. Size and corner radius must be the same both times,
  // so the fallback does not disturb the layout; 9.6 is 0.24 of the 40 px side.
  for (auto img : {image, std::optional<QImage>()}) {
    BrandMark mark(40, img);
    EXPECT_EQ(mark.shows_image(), img.has_value());
    EXPECT_EQ(mark.size(), QSize(40, 40));
    EXPECT_DOUBLE_EQ(mark.corner_radius(), 9.6);
    // Drawn onto a clear image without the window's background: the
    // rounded clip leaves the corner clear, the mark paints inside it.
    QImage drawn(40, 40, QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    mark.render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(qAlpha(drawn.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(drawn.pixel(39, 39)), 0);
    int painted = 0;
    // Counts painted pixels in the middle square, 8 to 31 in both directions, which is 24 × 24 =
    // 576. With the image more than 575 are required, so all of them; the drawn fallback needs
    // only more than 20.
    for (int y = 8; y < 32; ++y)
      for (int x = 8; x < 32; ++x) painted += qAlpha(drawn.pixel(x, y)) > 0;
    EXPECT_GT(painted, img ? 24 * 24 - 1 : 20) << "the mark paints its centre";
    if (img) {
      EXPECT_EQ(qAlpha(drawn.pixel(20, 20)), 255);
    }
  }
}

TEST(PageHeading, TitleAloneOrWithDetail) {
  TempBundle b;
  b.put("en.lproj/Localizable.json", R"({"安全验证": "Security Check"})");
  platform::BundleResources en(b.root(), {"en"});
  set_resources(en);
  PageHeading alone("安全验证", std::nullopt);
  EXPECT_EQ(alone.title_label()->text().toStdString(), "Security Check");
  EXPECT_EQ(alone.detail_label(), nullptr);
  // Without a detail there must be no second label at all, not even an empty one taking up space.
  EXPECT_EQ(alone.findChildren<QLabel*>().size(), 1);
  PageHeading both("没有翻译的标题", std::string("说明"));
  // The bundle's table has no entry for this title, so the key itself is shown.
  EXPECT_EQ(both.title_label()->text().toStdString(), "没有翻译的标题");
  ASSERT_NE(both.detail_label(), nullptr);
  EXPECT_EQ(both.detail_label()->text().toStdString(), "说明");
  // 27 logical pixels, not typographic points.
  EXPECT_EQ(both.title_label()->font().pixelSize(), 27);
  EXPECT_EQ(both.title_label()->font().weight(), QFont::DemiBold);
  // en and its temporary bundle end with this test. The static object takes their place, so that
  // the resources in use stay valid for later tests.
  static platform::BundleResources plain("", {"zh-Hans"});
  set_resources(plain);
}

TEST(HoverHighlight, LitOnlyWhileHoveredAndEnabled) {
  QPushButton target("x");
  target.resize(80, 30);
  auto* hl = new HoverHighlight(&target, QColor(10, 20, 30), 8);
  EXPECT_EQ(hl->opacity(), 0.0);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  // The enter event is sent by hand, so the result does not depend on where the real pointer is.
  QApplication::sendEvent(&target, &enter);
  EXPECT_TRUE(hl->hovered());
  EXPECT_EQ(hl->opacity(), 1.0);
  // Disabling hides the highlight but must not forget the hover: enabling again lights it without
  // a new enter event.
  target.setEnabled(false);
  EXPECT_EQ(hl->opacity(), 0.0) << "disabled: no highlight while hovered";
  target.setEnabled(true);
  EXPECT_EQ(hl->opacity(), 1.0) << "enabled again while hovered: at once";
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&target, &leave);
  EXPECT_EQ(hl->opacity(), 0.0);
}

TEST(Panel, PaintsBehindClickableContent) {
  Panel panel;
  auto* button = new QPushButton("ok");
  panel.content()->addWidget(button);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  panel.resize(200, 80);
  panel.show();
  // The panel paints a background over the same area, yet one click must reach the button's
  // handler exactly once.
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(panel.content()->contentsMargins(), QMargins(16, 16, 16, 16));
}

TEST(LegalViews, SheetDrawsOneWidgetPerLineAndTheLinkReadsOnOpen) {
  // One and two hash marks make a heading and are stripped from its text. Three do not, so that
  // line keeps its marks.
  LegalDocumentSheet sheet({"# 标题", "## 一节", "### 不是标题", "正文"});
  EXPECT_EQ(sheet.size(), QSize(560, 560));
  std::vector<std::string> texts;
  // The column also holds a stretch, whose widget() is null. The cast passes null through, so only
  // labels are collected.
  for (int i = 0; i < sheet.line_column()->count(); ++i)
    if (auto* l = qobject_cast<QLabel*>(sheet.line_column()->itemAt(i)->widget())) texts.push_back(l->text().toStdString());
  EXPECT_EQ(texts, (std::vector<std::string>{"标题", "一节", "### 不是标题", "正文"}));

  LegalDocumentSheet empty({});
  EXPECT_EQ(empty.line_column()->count(), 1) << "only the stretch";

  TempBundle b;
  b.put("Legal/zh-Hans/terms.txt", "# 条款\n第一版\n");
  b.put("en.lproj/Localizable.json", R"({"服务条款": "Terms of Service"})");
  // The bundle asks for English, but the only terms file is the Chinese one: the link's title is
  // translated while the document falls back to Chinese.
  platform::BundleResources en(b.root(), {"en"});
  QWidget window;
  auto* link = new LegalLink(LegalDocument::terms, en, &window);
  EXPECT_EQ(link->text().toStdString(), "Terms of Service");
  window.show();
  link->click();
  ASSERT_NE(link->sheet(), nullptr);
  // The newline at the end of the file adds no empty third line.
  EXPECT_EQ(link->sheet()->lines(), (std::vector<std::string>{"# 条款", "第一版"}));
  link->sheet()->close_button()->click();
  // The closed sheet may go only once the event loop turns. Without the wait, the next click could
  // be checked against the old sheet.
  ASSERT_TRUE(testing::spin_until([&] { return link->sheet() == nullptr; }));
  // Read anew each time it opens.
  b.put("Legal/zh-Hans/terms.txt", "# 条款\n第二版\n");
  link->click();
  ASSERT_NE(link->sheet(), nullptr);
  EXPECT_EQ(link->sheet()->lines().back(), "第二版");
  // Escape is the second way to close, and it must clear sheet() just as the close button does.
  QTest::keyClick(link->sheet(), Qt::Key_Escape);
  EXPECT_TRUE(testing::spin_until([&] { return link->sheet() == nullptr; }));
}

std::vector<std::string> row_regions(const CallingCodePicker& p) {
  std::vector<std::string> out;
  // Keeps the order of the rows, so one comparison checks both which regions match and how they
  // are sorted.
  for (auto* r : p.rows()) out.push_back(r->region().region);
  return out;
}

TEST(CallingCodePicker, SearchesSelectsAndSaysWhenEmpty) {
  TempBundle b;
  platform::BundleResources en(b.root(), {"en"});
  auto list = parse_calling_codes(R"([
    {"region":"CN","callingCode":"86","nativeName":"中国","englishName":"China"},
    {"region":"US","callingCode":"1","nativeName":"United States","englishName":"United States"},
    {"region":"CA","callingCode":"1","nativeName":"Canada","englishName":"Canada"}])");
  std::vector<std::string> picked;
  // The initial selection is an id made of region and English name, in the same form as the ids
  // recorded here. The list and the bundle are passed by pointer, so both are declared before the
  // picker and outlive it.
  CallingCodePicker picker(std::string("CN:China"), [&](const CallingCodeRegion& r) { picked.push_back(r.id()); },
                           {&list, "zh-Hans", &en});
  EXPECT_EQ(picker.size(), QSize(350, 350));
  // The rows keep the order of the list and are not sorted by name, which would put Canada first.
  EXPECT_EQ(row_regions(picker), (std::vector<std::string>{"CN", "US", "CA"}));
  auto rows = picker.rows();
  EXPECT_TRUE(rows[0]->selected());
  EXPECT_FALSE(rows[1]->selected());
  EXPECT_TRUE(rows[0]->shows_english_name()) << "中国 differs from China";
  EXPECT_EQ(rows[0]->accessibleName().toStdString(), "中国, +86");

  picker.search_field()->setText("+1");
  // The search also covers calling codes: +1 belongs to two regions, while +86 does not match.
  EXPECT_EQ(row_regions(picker), (std::vector<std::string>{"US", "CA"}));
  QTest::keyClick(picker.search_field(), Qt::Key_Return);
  EXPECT_TRUE(picked.empty()) << "two matches: Return does nothing";
  // Matching ignores case, and of the three names only Canada contains these letters. With a
  // single match, Return picks it.
  picker.search_field()->setText("can");
  QTest::keyClick(picker.search_field(), Qt::Key_Return);
  EXPECT_EQ(picked, std::vector<std::string>{"CA:Canada"});
  picker.search_field()->setText("zz");
  EXPECT_TRUE(picker.rows().empty());
  // The bundle is empty, so the text comes out as its untranslated Chinese key.
  EXPECT_EQ(picker.empty_text().toStdString(), "没有匹配的国家或地区");
  QTest::keyClick(picker.search_field(), Qt::Key_Return);
  // Still the one pick from before: Return with no match must not call the handler.
  EXPECT_EQ(picked.size(), 1u);
  picker.search_field()->setText("");
  // Clearing the search brings back all three rows, so index 1 is US again. The rows are fetched
  // anew because the vector taken earlier dates from before the filtering.
  picker.rows()[1]->click();
  EXPECT_EQ(picked.back(), "US:United States");

  std::vector<CallingCodeRegion> nothing;
  CallingCodePicker unreadable(std::nullopt, [](const CallingCodeRegion&) {}, {&nothing, "en", &en});
  // A list that is empty from the start gets a message of its own, saying that the codes could not
  // be read, and not the one for a search without matches.
  EXPECT_EQ(unreadable.empty_text().toStdString(), "暂时无法读取区号");
}

}  // namespace
}  // namespace tvx::ui
