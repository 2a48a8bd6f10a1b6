// The toolkit's own texts follow the app's language: the copy entry of a
// field's context menu reads Chinese in the Chinese interfaces.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "texts/toolkit_texts.h"

namespace tvx::ui {
namespace {

TEST(ToolkitTexts, EachOfferedLanguageGetsTheToolkitsTranslation) {
  struct Case {
    const char* localization;
    const char* copy;  // the field's "&Copy" as the toolkit then says it
  };
  const Case cases[] = {{"zh-Hans", "复制"}, {"zh-Hant", "複製"}, {"zh-HK", "複製"}, {"en", "&Copy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.localization);
    // Each case installs on top of the earlier ones; the latest wins.
    ASSERT_TRUE(install_toolkit_translation(c.localization))
        << "the system's Qt translations are missing (Debian: qt6-translations-l10n)";
    if (toolkit_translation_name(c.localization).empty()) continue;
    EXPECT_TRUE(QCoreApplication::translate("QLineEdit", "&Copy").startsWith(QString::fromUtf8(c.copy)))
        << QCoreApplication::translate("QLineEdit", "&Copy").toStdString();
  }
  EXPECT_EQ(toolkit_translation_name("en"), "");
  EXPECT_EQ(toolkit_translation_name("fr"), "");
}

}  // namespace
}  // namespace tvx::ui
