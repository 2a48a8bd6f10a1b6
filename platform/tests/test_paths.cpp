/*
 * Checks how environment variables, the password database and the kernel release turn into
 * directories, language tags and version numbers. Tests that depend on variables set them through
 * Env, call the function and compare; Env puts the old values back when it leaves scope. The
 * environment belongs to the whole process, so the table-driven ones create a new Env for each
 * row. Locale names and version strings are checked from plain tables.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace tvx::platform {
namespace {

// Sets and clears variables for one test and puts the old values back.
class Env {
 public:
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const char* value) {
    // Saves a value just the first time a name is set. The home fallback test sets HOME three
    // times, and a later save would record the test's own value.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      // The text is copied because a later setenv or unsetenv can invalidate the pointer from
      // getenv. nullopt means the variable was not set, which the destructor tells apart from an
      // empty value.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

const char* const kUnset = nullptr;

// An absolute XDG value wins; a relative or empty one gives way to the directory under home.
// Trailing slashes are dropped, but a home of / stays as it is and yields /.local/share with a
// single slash.
TEST(Paths, BaseDirectoriesFollowTheXdgRules) {
  struct Case {
    const char* name;
    const char* home;
    const char* data_home;
    const char* config_home;
    std::string want_home;
    std::optional<std::string> data;
    std::optional<std::string> config;
  };
  const Case cases[] = {
      {"defaults under home", "/home/li", kUnset, kUnset, "/home/li", "/home/li/.local/share", "/home/li/.config"},
      {"set values win", "/home/li", "/srv/data", "/srv/conf", "/home/li", "/srv/data", "/srv/conf"},
      {"relative values are ignored", "/home/li", "data", "./conf", "/home/li", "/home/li/.local/share", "/home/li/.config"},
      {"empty values are ignored", "/home/li", "", "", "/home/li", "/home/li/.local/share", "/home/li/.config"},
      {"trailing separators dropped", "/home/li/", "/srv/data//", kUnset, "/home/li", "/srv/data", "/home/li/.config"},
      {"home at the root", "/", kUnset, kUnset, "/", "/.local/share", "/.config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.set("HOME", c.home);
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("XDG_CONFIG_HOME", c.config_home);
    EXPECT_EQ(application_support_dir(), c.data);
    EXPECT_EQ(config_dir(), c.config);
    EXPECT_EQ(home_dir(), c.want_home);
  }
}

TEST(Paths, HomeFallsBackToThePasswordDatabase) {
  Env env;
  // Without this a data directory set on the machine would hide the path derived from home.
  env.set("XDG_DATA_HOME", kUnset);
  for (const char* home : {kUnset, "", "relative/home"}) {
    env.set("HOME", home);
    auto h = home_dir();
    ASSERT_TRUE(h) << "every account of this system has a home in the password database";
    EXPECT_EQ(h->front(), '/');
    EXPECT_EQ(application_support_dir(), (*h == "/" ? std::string() : *h) + "/.local/share");
  }
}

// The two differ when their variable is unusable: the runtime directory has no default and comes
// back as nullopt, while the temporary directory falls back to /tmp.
TEST(Paths, RuntimeAndTemporaryDirectories) {
  struct Case {
    const char* runtime;
    const char* tmpdir;
    std::optional<std::string> want_runtime;
    std::string want_tmp;
  };
  const Case cases[] = {
      {"/run/user/1000", "/var/tmp", "/run/user/1000", "/var/tmp"},
      {kUnset, kUnset, std::nullopt, "/tmp"},
      {"", "", std::nullopt, "/tmp"},
      {"run/user", "tmp", std::nullopt, "/tmp"},
      {"/run/user/1000/", "/var/tmp/", "/run/user/1000", "/var/tmp"},
      {"/", "/", "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_tmp);
    Env env;
    env.set("XDG_RUNTIME_DIR", c.runtime);
    env.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(runtime_dir(), c.want_runtime);
    EXPECT_EQ(temporary_dir(), c.want_tmp);
  }
}

// Encoding and modifier suffixes are dropped, underscores become hyphens, and case is normalised:
// ZH_cn gives zh-CN. Names that do not form a tag, such as english or en_, give nullopt.
TEST(Paths, LocaleNamesBecomeLanguageTags) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"zh_CN.UTF-8", "zh-CN"},
      {"zh_TW", "zh-TW"},
      {"zh_HK.Big5-HKSCS", "zh-HK"},
      {"en_US@euro", "en-US"},
      {"de_DE.UTF-8@euro", "de-DE"},
      {"en", "en"},
      {"fil_PH", "fil-PH"},
      {"es_419", "es-419"},
      {"zh_Hant_TW", "zh-Hant-TW"},
      {"ZH_cn", "zh-CN"},
      {"zh-Hans", "zh-Hans"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {".UTF-8", std::nullopt},
      {"e", std::nullopt},
      {"english", std::nullopt},
      {"en_", std::nullopt},
      {"en_USA1", std::nullopt},
      {"../etc", std::nullopt},
      {"zh CN", std::nullopt},
  };
  for (const auto& [locale, tag] : cases) EXPECT_EQ(language_tag_from_locale(locale), tag) << locale;
}

// LANGUAGE comes first and may list several locales; otherwise the first non-empty one of LC_ALL,
// LC_MESSAGES and LANG decides. Empty or malformed list entries are skipped, so zh_HK::en gives
// two tags.
TEST(Paths, PreferredLanguagesInOrder) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {kUnset, kUnset, kUnset, kUnset, {}},
      {kUnset, kUnset, kUnset, "zh_CN.UTF-8", {"zh-CN"}},
      {kUnset, kUnset, "zh_TW.UTF-8", "en_US.UTF-8", {"zh-TW"}},
      {kUnset, "en_GB.UTF-8", "zh_TW.UTF-8", "zh_CN.UTF-8", {"en-GB"}},
      {"zh_TW:en_US:zh_CN", kUnset, kUnset, "en_US.UTF-8", {"zh-TW", "en-US", "zh-CN"}},
      {"zh_HK::en", kUnset, kUnset, "C.UTF-8", {"zh-HK", "en"}},
      {"", kUnset, kUnset, "C", {}},
      {kUnset, "", "", "fr_FR", {"fr-FR"}},  // empty counts as unset
      {kUnset, "POSIX", kUnset, "zh_CN", {}},  // the first one set decides, even when it is C
      {"bogus locale:ja_JP", kUnset, kUnset, kUnset, {"ja-JP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.want));
    Env env;
    env.set("LANGUAGE", c.language);
    env.set("LC_ALL", c.lc_all);
    env.set("LC_MESSAGES", c.lc_messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(preferred_languages(), c.want);
  }
}

// Up to three leading numbers are taken and missing ones become 0; leading zeros vanish, so
// 06.01.003 gives 6.1.3. An oversized number ends the reading: after the 6, neither it nor the 1
// behind it counts, which gives 6.0.0.
TEST(Paths, VersionsHaveThreeNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15.90.1-microsoft-standard-WSL2", "5.15.90"},
      {"6.8", "6.8.0"},
      {"12", "12.0.0"},
      {"6.8-rc1", "6.8.0"},
      {"6.", "6.0.0"},
      {"06.01.003", "6.1.3"},
      {"", "0.0.0"},
      {"trixie/sid", "0.0.0"},
      {"-6.1", "0.0.0"},
      {"6.99999999999999999999999.1", "6.0.0"},
  };
  for (const auto& [release, want] : cases) EXPECT_EQ(version_triple(release), want) << release;
}

TEST(Paths, OsVersionIsTheKernelRelease) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  const std::string v = os_version();
  EXPECT_EQ(v, version_triple(u.release));
  // Ties the result to the raw release string: for 6.1.0 the part before the first dot is 6, and
  // the release has to start with it. The check above shows just that two functions agree.
  EXPECT_EQ(std::string(u.release).rfind(v.substr(0, v.find('.')), 0), 0u) << u.release << " vs " << v;
}

}  // namespace
}  // namespace tvx::platform
