/*
 * Checks the lookup of localized files and texts and the storing of user settings. Language
 * matching is tested on plain lists, without touching the disk. The resource tests first write a
 * small tree through TempDir, then construct BundleResources on it with preferred languages and
 * query it. The defaults test is one running sequence on a single file, so its steps rely on what
 * earlier steps left there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/fs.h"
#include "platform/bundle_resources.h"
#include "platform/user_defaults.h"

namespace tvx::platform {
namespace {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "tvx-res-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer it is given and returns a pointer into it,
    // so tmpl must be writable and path_ takes its own copy.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { stdfs::remove_all(path_); }
  std::string file(const std::string& rel, const std::string& text) const {
    std::string p = path_ + "/" + rel;
    stdfs::create_directories(stdfs::path(p).parent_path());
    EXPECT_TRUE(fs::write_atomic(p, text).ok());
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Each row feeds an ordered preference list to the same four shipped folders. The first preference
// that matches decides alone: for fr, zh-TW, en the fr is skipped, zh-TW gives zh-Hant, and en is
// not added. Script and region both count, so zh-Hant-HK gives zh-HK while zh-Hans-HK gives
// zh-Hans.
TEST(PreferredLocalizations, MatchesTagsAgainstShippedFolders) {
  const std::vector<std::string> shipped = {"en", "zh-HK", "zh-Hans", "zh-Hant"};
  struct Case {
    std::vector<std::string> prefs;
    std::vector<std::string> want;
  } cases[] = {
      {{"en"}, {"en"}},
      {{"EN_us"}, {"en"}},
      {{"en-GB"}, {"en"}},
      {{"zh-Hans"}, {"zh-Hans"}},
      {{"zh-CN"}, {"zh-Hans"}},
      {{"zh_CN.UTF-8"}, {"zh-Hans"}},
      {{"zh"}, {"zh-Hans"}},
      {{"zh-SG"}, {"zh-Hans"}},
      {{"zh-TW"}, {"zh-Hant"}},
      {{"zh-Hant-TW"}, {"zh-Hant"}},
      {{"zh-HK"}, {"zh-HK"}},
      {{"zh-Hant-HK"}, {"zh-HK"}},
      {{"zh-MO"}, {"zh-HK"}},
      {{"zh-Hans-HK"}, {"zh-Hans"}},
      {{"fr", "de"}, {}},
      {{"fr", "zh-TW", "en"}, {"zh-Hant"}},
      {{"C", "en"}, {"en"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& p : c.prefs) label += p + " ";
    EXPECT_EQ(preferred_localizations_from(shipped, c.prefs), c.want) << label;
  }
  // Without a Hong Kong folder its texts come from the traditional ones.
  EXPECT_EQ(preferred_localizations_from({"en", "zh-Hans", "zh-Hant"}, {"zh-HK"}),
            std::vector<std::string>{"zh-Hant"});
  // Nothing matches: the bundle falls back to its development language.
  EXPECT_EQ(bundle_localizations_for(shipped, {"fr"}), std::vector<std::string>{"zh-Hans"});
}

// Only.txt exists in two localizations and resolves to the en copy because en is the preference
// passed in. A given subdirectory is searched as named: terms.txt lies under Legal/zh-Hans, so
// asking in Legal/en finds nothing.
TEST(BundleResources, FindsFilesPlainThenInThePreferredLocalization) {
  TempDir d;
  d.file("CallingCodes.json", "[]");
  d.file("en.lproj/Only.txt", "en");
  d.file("zh-Hans.lproj/Only.txt", "zh");
  d.file("Legal/zh-Hans/terms.txt", "# t");
  stdfs::create_directories(d.path() + "/Legal/en/privacy.txt");  // a folder is no file

  BundleResources en(d.path(), {"en"});
  EXPECT_EQ(en.path("CallingCodes", "json"), d.path() + "/CallingCodes.json");
  EXPECT_EQ(en.path("Only", "txt"), d.path() + "/en.lproj/Only.txt");
  EXPECT_EQ(en.path("terms", "txt", "Legal/zh-Hans"), d.path() + "/Legal/zh-Hans/terms.txt");
  EXPECT_EQ(en.path("terms", "txt", "Legal/en"), std::nullopt);
  EXPECT_EQ(en.path("privacy", "txt", "Legal/en"), std::nullopt);
  EXPECT_EQ(en.path("Missing", "png"), std::nullopt);
  EXPECT_EQ(en.localizations(), (std::vector<std::string>{"en", "zh-Hans"}));
}

TEST(BundleResources, LocalizedFallsBackToTheKey) {
  TempDir d;
  d.file("en.lproj/Localizable.json", R"({"关闭": "Close", "n": 3})");
  d.file("en.lproj/Corvane.json", R"({"会员": "Membership"})");
  // Malformed on purpose: a table that does not parse has to act like one without entries, so the
  // last lookup returns its key.
  d.file("zh-Hant.lproj/Localizable.json", "not json");
  BundleResources en(d.path(), {"en"});
  EXPECT_EQ(en.localized("关闭"), "Close");
  EXPECT_EQ(en.localized("没有这条"), "没有这条");
  EXPECT_EQ(en.localized("n"), "n");  // only texts count
  EXPECT_EQ(en.localized("会员"), "会员");
  EXPECT_EQ(en.localized("会员", "Corvane"), "Membership");
  EXPECT_EQ(en.localized("关闭", "Missing"), "关闭");
  BundleResources hant(d.path(), {"zh-Hant"});
  EXPECT_EQ(hant.localized("关闭"), "关闭");
}

// A text with no exact entry can still match a table key that ends as a lead-in, here with a space
// or a full-width colon. The matched part is translated and the rest is appended unchanged, so the
// detail foo survives as it is.
TEST(BundleResources, MessagesWithADetailTranslateTheirLeadIn) {
  TempDir d;
  d.file("en.lproj/Localizable.json", R"({"接入端口无效: ": "Invalid access port: ", "未知操作 ": "Unknown operation ",
    "未知": "Unknown", "无法移除本机登录会话：": "Could not remove the session: ", "接入": "Access: "})");
  BundleResources en(d.path(), {"en"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"接入端口无效: 1.2.3.4:70000", "Invalid access port: 1.2.3.4:70000"},
      {"未知操作 foo", "Unknown operation foo"},
      {"无法移除本机登录会话：Permission denied", "Could not remove the session: Permission denied"},
      // Only keys that end as a lead-in: "未知" and "接入" are whole texts.
      {"未知的线路", "未知的线路"},
      {"接入地址", "接入地址"},
      // The lead-in alone is the key itself.
      {"未知操作 ", "Unknown operation "},
      {"", ""},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(en.localized(key), want) << key;
}

TEST(UserDefaults, SetsAndRemovesKeysKeepingTheRest) {
  TempDir d;
  UserDefaults defaults(d.path() + "/tolvex/defaults.json");
  EXPECT_EQ(defaults.persistent_domain(), std::nullopt);
  // Removing from a file that does not exist succeeds and must not create it, which the next check
  // confirms.
  EXPECT_TRUE(defaults.remove("AppleLanguages").ok());
  EXPECT_FALSE(fs::exists(defaults.path()));

  ASSERT_TRUE(defaults.set("Other", 1).ok());
  ASSERT_TRUE(defaults.set("AppleLanguages", json::Value::array({"en"})).ok());
  EXPECT_EQ(defaults.object("AppleLanguages"), json::Value::array({"en"}));
  struct stat st {};
  ASSERT_EQ(::stat(defaults.path().c_str(), &st), 0);
  // 0077 masks the permission bits of group and others, so zero means that the mode grants them
  // nothing.
  EXPECT_EQ(st.st_mode & 0077, 0u);

  ASSERT_TRUE(defaults.remove("AppleLanguages").ok());
  EXPECT_EQ(defaults.object("AppleLanguages"), std::nullopt);
  EXPECT_EQ(defaults.object("Other"), json::Value(1));

  // A file that is not an object reads as no domain and is replaced on write.
  d.file("tolvex/defaults.json", "[1,2]");
  EXPECT_EQ(defaults.persistent_domain(), std::nullopt);
  ASSERT_TRUE(defaults.set("AppleLanguages", json::Value::array({"zh-HK"})).ok());
  EXPECT_EQ(*defaults.persistent_domain(), json::Value::parse(R"({"AppleLanguages":["zh-HK"]})"));
}

}  // namespace
}  // namespace tvx::platform
