/*
 * Checks how the language choice is kept and offered. The first two tests read and write the
 * AppleLanguages entry of a defaults file in a temporary folder, where an empty code means "follow
 * the system". The other two drive the LanguageSetting widget through hooks that record what it
 * stores and how often it asks for a restart, so no file or process is involved there.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "language/app_language.h"
#include "language/language_setting.h"
#include "platform/user_defaults.h"
#include "support/temp_bundle.h"

namespace tvx::ui {
namespace {

using testing::TempBundle;

TEST(AppLanguage, ReadsTheStoredChoice) {
  TempBundle dir;
  // One object serves all the cases while the file under it changes, so each read has to reflect
  // the file as it is now.
  platform::UserDefaults defaults(dir.root() + "/tolvex/defaults.json");
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string want;
  } cases[] = {
      {"no file", std::nullopt, ""},
      {"no key", R"({"Other": true})", ""},
      {"english", R"({"AppleLanguages": ["en"]})", "en"},
      {"hong kong", R"({"AppleLanguages": ["zh-HK"]})", "zh-HK"},
      {"first of several", R"({"AppleLanguages": ["zh-Hant", "en"]})", "zh-Hant"},
      {"region tag", R"({"AppleLanguages": ["en-GB"]})", "en"},
      {"taiwan", R"({"AppleLanguages": ["zh-TW"]})", "zh-Hant"},
      {"china", R"({"AppleLanguages": ["zh-CN"]})", "zh-Hans"},
      {"none offered", R"({"AppleLanguages": ["fr"]})", ""},
      {"plain text", R"({"AppleLanguages": "en"})", ""},
      {"empty array", R"({"AppleLanguages": []})", ""},
      {"not texts", R"({"AppleLanguages": [1]})", ""},
      {"not an object", R"(["en"])", ""},
  };
  for (const auto& c : cases) {
    // The folder goes before each case. Otherwise "no file" could still find a file, and no case
    // may see the content of the one before it.
    std::filesystem::remove_all(dir.root() + "/tolvex");
    if (c.file) dir.put("tolvex/defaults.json", *c.file);
    EXPECT_EQ(preferred_app_language(defaults, "com.tolvex.corvane"), c.want) << c.name;
  }
  // A valid choice is on disk now, so the two empty results below come from the missing identifier
  // and the missing defaults, not from a missing entry.
  dir.put("tolvex/defaults.json", R"({"AppleLanguages": ["en"]})");
  EXPECT_EQ(preferred_app_language(defaults, ""), "") << "no bundle identifier";
  EXPECT_EQ(preferred_app_language(std::nullopt, "com.tolvex.corvane"), "") << "no defaults";
}

TEST(AppLanguage, StoresOneCodeOrRemovesTheKey) {
  TempBundle dir;
  std::optional<platform::UserDefaults> defaults(platform::UserDefaults(dir.root() + "/tolvex/defaults.json"));
  set_preferred_app_language(defaults, "zh-HK");
  EXPECT_EQ(defaults->object("AppleLanguages"), json::Value::array({"zh-HK"}));
  EXPECT_EQ(preferred_app_language(defaults, "id"), "zh-HK");
  // The empty code removes the key instead of storing an empty text, so nothing of the earlier
  // choice is left in the file.
  set_preferred_app_language(defaults, "");
  EXPECT_EQ(defaults->object("AppleLanguages"), std::nullopt);
  EXPECT_EQ(preferred_app_language(defaults, "id"), "");
}

TEST(LanguageSetting, StoresEveryChangeAndShowsTheRestartNotice) {
  std::vector<std::string> stored;
  int relaunches = 0;
  // The last hook is the choice the program was launched with. It is empty here, so "en" brings up
  // the notice and going back to "" takes it away.
  LanguageSetting::Hooks hooks{[&](const std::string& c) { stored.push_back(c); }, [&] { ++relaunches; }, ""};
  LanguageSetting setting("", hooks);
  EXPECT_EQ(setting.picker()->currentText().toStdString(), "跟随系统");
  EXPECT_FALSE(setting.notice_visible());
  // Follow-system, a separator, then the four languages by their own names.
  ASSERT_EQ(setting.picker()->count(), 6);
  EXPECT_EQ(setting.picker()->itemText(2).toStdString(), "简体中文");
  EXPECT_EQ(setting.picker()->itemText(5).toStdString(), "繁體中文（香港）");

  setting.choose("en");
  EXPECT_EQ(setting.choice(), "en");
  EXPECT_TRUE(setting.notice_visible());
  setting.restart_button()->click();
  EXPECT_EQ(relaunches, 1);

  setting.choose("");
  EXPECT_FALSE(setting.notice_visible());
  // Returning to the launch choice is stored too, although it needs no restart. Without that the
  // file would keep "en".
  EXPECT_EQ(stored, (std::vector<std::string>{"en", ""}));

  // Picking the separator changes nothing.
  setting.picker()->setCurrentIndex(1);
  // Index 1 is the separator between follow-system and the languages, so the list keeps the two
  // entries from before.
  EXPECT_EQ(stored.size(), 2u);
}

// Here the launch choice is zh-Hant, which turns the result round: follow-system now needs the
// notice and zh-Hant does not. A comparison with the empty choice would fail.
TEST(LanguageSetting, NoticeComparesWithTheLaunchChoice) {
  LanguageSetting::Hooks hooks{[](const std::string&) {}, [] {}, "zh-Hant"};
  LanguageSetting setting("zh-Hant", hooks);
  EXPECT_EQ(setting.picker()->currentText().toStdString(), "繁體中文");
  EXPECT_FALSE(setting.notice_visible());
  setting.choose("");
  EXPECT_TRUE(setting.notice_visible());
  setting.choose("zh-Hant");
  EXPECT_FALSE(setting.notice_visible());
}

}  // namespace
}  // namespace tvx::ui
