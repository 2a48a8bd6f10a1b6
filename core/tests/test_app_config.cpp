// Which app-config document a language asks for.
#include <gtest/gtest.h>

#include "client/app_config.h"

namespace tvx::client {
namespace {

TEST(AppConfigUrls, LanguageCodeFromTheInterfaceLanguage) {
  struct Case {
    const char* language;
    const char* code;
  } cases[] = {
      {"zh-Hans", "zh"},     {"Zh-Hant", "zh"},   {"en_US", "en"},  {"yue-Hant-HK", "yue"},
      {"", "en"},            {"1x", "en"},        {" fr ", "fr"},   {"\u3000ja\u3000-JP", "ja"},
      {"-Hans", "en"},       {"_", "en"},         {"DE", "de"},     {"zh_Hans-CN", "zh"},
      {"pt br", "en"},       {"../x", "en"},      {"ü", "en"},      {"zh%2F", "en"},
  };
  for (const Case& c : cases) EXPECT_EQ(app_config_language_code(c.language), c.code) << '"' << c.language << '"';
}

TEST(AppConfigUrls, LanguageAndDefaultDocumentsOnTheWebHost) {
  AppConfigUrls urls = app_config_urls("zh-Hans");
  EXPECT_EQ(urls.language, std::string("https://") + TOLVEX_WEB_HOST + "/appconfig_zh.json");
  EXPECT_EQ(urls.fallback, std::string("https://") + TOLVEX_WEB_HOST + "/appconfig_default.json");
  // An empty language asks for the English document first, not for the default one.
  EXPECT_EQ(app_config_urls("").language, std::string("https://") + TOLVEX_WEB_HOST + "/appconfig_en.json");
}

}  // namespace
}  // namespace tvx::client
