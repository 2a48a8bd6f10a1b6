// The shared look as a person sees it: times written in the reader's script,
// buttons whose text has room to its frame, scrolling text clear of its bar,
// a page heading's line as wide as the page.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "consent/disclosure_sheet.h"
#include "home/home_view.h"
#include "legal/legal_views.h"
#include "look/fonts.h"
#include "look/look_style.h"
#include "look/page_heading.h"
#include "look/text_label.h"
#include "platform/bundle_resources.h"
#include "profile/account_facts.h"
#include "support/event_loop.h"
#include "support/pixels.h"
#include "support/widgets.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

const QRegularExpression kLatin(QStringLiteral("[A-Za-z]"));

// A time of day in each offered language: the Chinese ones name the period
// in Chinese or not at all, never with a pattern letter left in the text.
TEST(Look, TimesAreWrittenInTheReadersScript) {
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(1'801'000'000'000);  // an afternoon, 21:46 UTC
  const QString minutes = at.toString(QStringLiteral("mm"));
  const struct {
    const char* locale;
    bool latin;  // English writes AM/PM
  } cases[] = {{"zh_CN", false}, {"zh_TW", false}, {"zh_HK", false}, {"en_US", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    const QLocale locale{QString::fromLatin1(c.locale)};
    const QString time = short_time_text(at.time(), locale);
    EXPECT_TRUE(time.contains(minutes)) << time.toStdString();
    EXPECT_EQ(time.contains(kLatin), c.latin) << time.toStdString();
    // The same rule holds where the texts show it: the expiry and the
    // connected-since lines.
    QLocale::setDefault(locale);
    AccountFacts facts;
    facts.expire_time = at.toMSecsSinceEpoch() / 1000.0;
    const auto line = expiry_line(facts, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text.contains(kLatin), c.latin) << line->text.toStdString();
    EXPECT_EQ(connected_since_text(at.toMSecsSinceEpoch()).contains(kLatin), c.latin);
  }
  QLocale::setDefault(QLocale::c());
}

// A framed button's text keeps its room to the frame, whatever its length
// and script: the texts that once touched theirs.
TEST(Look, ButtonTextsKeepTheirRoomToTheFrame) {
  fonts::install_application_font();
  const char* texts[] = {"查看會員計劃", "不同意并退出", "Disagree and Quit", "Sign In Anonymously", "Resend in 60 s",
                         "OK"};
  for (bool small : {false, true}) {
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(text) + (small ? " (caption)" : ""));
      QWidget row;
      auto* layout = new QHBoxLayout(&row);
      auto* button = new QPushButton(QString::fromUtf8(text));
      if (small) button->setFont(fonts::caption());
      button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
      layout->addWidget(button);
      layout->addStretch(1);
      row.show();
      testing::settle();
      const auto room = testing::text_room(button);
      EXPECT_GE(room.side, LookStyle::kButtonSideRoom) << room.text_width << " in " << button->width();
      EXPECT_LE(room.text_width, room.room_width + 1);
    }
  }
}

// Text in a scrolling body ends a gap short of the scroll bar.
TEST(Look, ScrollingTextKeepsClearOfTheBar) {
  static const platform::BundleResources shipped(TVX_UI_RESOURCES, {"en"});
  set_resources(shipped);
  DisclosureSheet sheet("标题", "同意", "取消", [] {}, [] {}, 200);
  for (int i = 0; i < 8; ++i)
    sheet.content()->addWidget(disclosure_text(
        "Text long enough to fill a line of the sheet from one side to the other, and then some more words.", &sheet));
  sheet.resize(580, sheet.heightForWidth(580));
  sheet.show();
  auto* body = sheet.findChild<QScrollArea*>("disclosureBody");
  ASSERT_TRUE(body);
  ASSERT_TRUE(testing::spin_until([&] { return body->verticalScrollBar()->isVisible(); }));
  testing::spin_for(50);
  const int bar_left = body->verticalScrollBar()->mapTo(&sheet, QPoint(0, 0)).x();
  for (QLabel* l : body->widget()->findChildren<QLabel*>()) {
    const int right = l->mapTo(&sheet, QPoint(l->width(), 0)).x();
    EXPECT_LE(right, bar_left - 12) << l->text().left(20).toStdString();
  }
  static const platform::BundleResources zh(TVX_UI_RESOURCES, {"zh-Hans"});
  set_resources(zh);
}

// A heading's line wraps at the page's width, not at half of it.
TEST(Look, HeadingLineTakesThePageWidth) {
  static const platform::BundleResources english(TVX_UI_RESOURCES, {"en"});
  set_resources(english);
  QWidget page;
  auto* row = new QHBoxLayout(&page);
  auto* heading = new PageHeading("会员", std::string("用支付宝扫码开通会员。会员会加到当前登录的 Tolvex 账号。"), &page);
  row->addWidget(heading, 1);
  page.resize(900, 200);
  page.show();
  testing::settle();
  ASSERT_TRUE(heading->detail_label());
  EXPECT_GE(heading->detail_label()->width(), 800);
  static const platform::BundleResources zh(TVX_UI_RESOURCES, {"zh-Hans"});
  set_resources(zh);
}

// A sheet keeps its size: the window manager is offered no resize and no
// maximise; the legal sheet is its 560 x 560 where the screen holds it.
TEST(Look, SheetsKeepTheirSize) {
  LegalDocumentSheet legal({"标题", "一段文字。"});
  legal.show();
  ASSERT_TRUE(testing::spin_until([&] { return legal.isVisible(); }));
  testing::spin_for(50);
  EXPECT_EQ(legal.minimumSize(), legal.maximumSize());
  const QSize room = legal.screen()->availableGeometry().size();
  EXPECT_EQ(legal.size(), QSize(560, 560).boundedTo(room - QSize(0, 40)));
  EXPECT_FALSE(legal.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(legal.windowFlags() & Qt::WindowCloseButtonHint);
}

}  // namespace
}  // namespace tvx::ui
