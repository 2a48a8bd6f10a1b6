// The body of a disclosure sheet is as high as its content needs, up to 400:
// the short VPN notice does not keep a 400-high body, the long privacy
// consent scrolls inside its limit.
#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>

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

}  // namespace
}  // namespace tvx::ui
