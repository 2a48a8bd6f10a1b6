/*
 * Checks the path of a legal text from the bundle to the page: the file is found by localization,
 * cut into lines, and each line is classed as title, section or paragraph. The first two tests
 * feed the splitting and the classing with plain strings, the third uses a temporary bundle to
 * check the fallback, and the last reads the shipped documents.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legal/legal_document.h"
#include "platform/bundle_resources.h"
#include "support/temp_bundle.h"

namespace tvx::ui {
namespace {

using testing::TempBundle;
using Lines = std::vector<std::string>;

// CR LF needs no rule of its own in the result, since the empty piece between the two is dropped.
// A piece of spaces is not empty and stays. The byte E2 80 A6 case shares its first two bytes with
// the line and paragraph separators, so all three have to be compared. The literals are split
// after an escape because a following b, c or d would be read as another hex digit.
TEST(LegalDocument, SplitsAtEveryLineBreakAndDropsEmptyPieces) {
  struct Case {
    const char* name;
    std::string text;
    Lines want;
  } cases[] = {
      {"lf", "a\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"cr", "a\rb", {"a", "b"}},
      {"blank lines", "\n\na\n\n\nb\n\n", {"a", "b"}},
      {"vt ff", "a\vb\fc", {"a", "b", "c"}},
      {"nel ls ps", "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a", "b", "c", "d"}},
      {"spaces stay", "  \n a ", {"  ", " a "}},
      {"other three-byte text", "\xE2\x80\xA6", {"\xE2\x80\xA6"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_legal_lines(c.text), c.want) << c.name;
}

// The space belongs to the mark: "# " alone is a title with empty text, while "#标题" is a
// paragraph. A paragraph keeps its line unchanged, including the marks or the indent.
TEST(LegalDocument, ClassifiesHeadingsOnlyWithTheirSpace) {
  struct Case {
    std::string line;
    LegalLineKind kind;
    std::string text;
  } cases[] = {
      {"# 标题", LegalLineKind::title, "标题"},
      {"## 第一节", LegalLineKind::section, "第一节"},
      {"### 小节", LegalLineKind::paragraph, "### 小节"},
      {"#标题", LegalLineKind::paragraph, "#标题"},
      {"##节", LegalLineKind::paragraph, "##节"},
      {"# ", LegalLineKind::title, ""},
      {" # 缩进", LegalLineKind::paragraph, " # 缩进"},
  };
  for (const auto& c : cases) {
    auto got = classify_legal_line(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.text, c.text) << c.line;
  }
}

TEST(LegalDocument, ReadsThePreferredLocalizationThenSimplifiedChinese) {
  TempBundle b;
  b.put("Legal/zh-Hans/terms.txt", "# 条款\n正文\n");
  b.put("Legal/zh-Hans/privacy.txt", "# 隐私\n");
  b.put("Legal/en/terms.txt", "# Terms\r\nBody\r\n");
  b.put("Legal/zh-Hant/terms.txt", "# \xff\xfe bad\n");  // not UTF-8
  struct Case {
    std::vector<std::string> preferred;
    LegalDocument doc;
    Lines want;
  } cases[] = {
      {{"en"}, LegalDocument::terms, {"# Terms", "Body"}},
      {{"en"}, LegalDocument::privacy, {"# 隐私"}},  // no English copy
      {{"zh-Hant"}, LegalDocument::terms, {"# 条款", "正文"}},
      {{"zh-HK"}, LegalDocument::terms, {"# 条款", "正文"}},
      {{}, LegalDocument::terms, {"# 条款", "正文"}},
      {{"zh-Hans"}, LegalDocument::privacy, {"# 隐私"}},
  };
  for (const auto& c : cases) {
    // English privacy has no file, zh-HK has no folder, and the zh-Hant terms cannot be decoded.
    // All three end at the zh-Hans copy, as does an empty list of preferences.
    platform::BundleResources bundle(b.root(), c.preferred);
    EXPECT_EQ(legal_document_lines(c.doc, bundle), c.want) << (c.preferred.empty() ? "" : c.preferred[0]);
  }
  platform::BundleResources empty(b.root() + "/nothing", {"en"});
  // When even the zh-Hans copy is absent, the result is an empty list and not an error.
  EXPECT_TRUE(legal_document_lines(LegalDocument::terms, empty).empty());
}

TEST(LegalDocument, ShippedDocumentsReadInEveryLocalization) {
  for (const char* loc : {"zh-Hans", "en", "zh-Hant", "zh-HK"}) {
    platform::BundleResources bundle(TVX_UI_RESOURCES, {loc});
    for (auto doc : {LegalDocument::terms, LegalDocument::privacy}) {
      auto lines = legal_document_lines(doc, bundle);
      // This has to stop the test, because front() on an empty vector is undefined.
      ASSERT_FALSE(lines.empty()) << loc;
      EXPECT_EQ(classify_legal_line(lines.front()).kind, LegalLineKind::title) << loc;
    }
  }
}

}  // namespace
}  // namespace tvx::ui
