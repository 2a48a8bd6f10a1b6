// The body of a disclosure sheet is as high as its content needs, up to 400:
// the short VPN notice does not keep a 400-high body, the long privacy
// consent scrolls inside its limit.
#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "consent/consent_sheets.h"
#include "look/fonts.h"
#include "platform/bundle_resources.h"
#include "support/event_loop.h"
#include "support/ui_model.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

TEST(DisclosureSheets, BodyHeightFollowsItsContentUpToTheLimit) {
  static const platform::BundleResources shipped(TVX_UI_RESOURCES, {"zh-Hans"});
  set_resources(shipped);
  fonts::install_application_font();
  testing::UiModel m;
  m.load(testing::state_doc());
  TunnelNoticeSheet notice(*m.model);
  PrivacyConsentSheet privacy(*m.model, [] {});
  DisclosureSheet long_body("标题", "同意", "取消", [] {}, [] {}, 400);
  for (int i = 0; i < 14; ++i)
    long_body.content()->addWidget(
        disclosure_text("这是一段很长的说明文字，用来让正文超过四百的高度限制，于是正文在限制之内滚动。", &long_body));
  const struct {
    const char* name;
    DisclosureSheet* sheet;
    bool taller_than_limit;
  } cases[] = {{"notice", &notice, false}, {"privacy", &privacy, false}, {"long body", &long_body, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Placed at the height its width needs, as the window's layout and a
    // sheet's own sizing place it (the test screen is too small to let the
    // window size itself).
    c.sheet->resize(580, c.sheet->heightForWidth(580));
    c.sheet->show();
    testing::spin_for(100);
    auto* body = c.sheet->findChild<QScrollArea*>("disclosureBody");
    ASSERT_NE(body, nullptr);
    const int content = body->widget()->heightForWidth(body->width());
    ASSERT_GT(content, 0);
    EXPECT_EQ(content > 400, c.taller_than_limit) << content;
    if (c.taller_than_limit) {
      EXPECT_EQ(body->height(), 400);
      EXPECT_GT(body->verticalScrollBar()->maximum(), 0);
    } else {
      EXPECT_EQ(body->height(), content) << "a shorter text gets a shorter body, without empty space";
      EXPECT_EQ(body->verticalScrollBar()->maximum(), 0);
    }
  }
}

// On a page lower than the sheet (a small screen at twice the scale) the
// body gives way and scrolls; the buttons stay on the page, and taller
// pages give the body its room back.
TEST(DisclosureSheets, BodyGivesWayOnALowPageAndTheButtonsStayOnIt) {
  static const platform::BundleResources shipped(TVX_UI_RESOURCES, {"zh-Hans"});
  set_resources(shipped);
  fonts::install_application_font();
  testing::UiModel m;
  m.load(testing::state_doc());
  QWidget page;
  auto* column = new QVBoxLayout(&page);
  column->setContentsMargins(24, 24, 24, 24);
  column->addStretch(1);
  auto* sheet = new PrivacyConsentSheet(*m.model, [] {}, &page);
  column->addWidget(sheet, 0, Qt::AlignHCenter);
  column->addStretch(1);
  page.setMinimumSize(0, 0);
  int last_body = 0;
  for (int height : {420, 560, 900}) {
    SCOPED_TRACE(height);
    page.resize(640, height);
    page.show();
    auto* body = sheet->findChild<QScrollArea*>("disclosureBody");
    auto* accept = sheet->accept_button();
    ASSERT_TRUE(testing::spin_until([&] {
      const int bottom = accept->mapTo(&page, QPoint(0, accept->height())).y();
      return accept->isVisible() && bottom <= page.height() && body->height() >= last_body;
    }, 3000)) << "accept ends at " << accept->mapTo(&page, QPoint(0, accept->height())).y() << " of " << page.height();
    EXPECT_GE(body->height(), 96);
    EXPECT_LE(body->height(), 400);
    last_body = body->height();
  }
  EXPECT_GT(last_body, 200) << "a tall page gives the body its room back";
}

}  // namespace
}  // namespace tvx::ui
