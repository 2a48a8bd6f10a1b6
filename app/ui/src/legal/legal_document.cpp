/*
 * Finds a legal text in the bundle, cuts it into lines and tells headings from paragraphs.
 * legal_document_lines() picks the file and passes its text to split_legal_lines(); the marks stay
 * on the lines until classify_legal_line() removes them.
 */
#include "legal/legal_document.h"

#include "common/fs.h"
#include "common/text.h"

namespace tvx::ui {

std::string_view raw_value(LegalDocument d) { return d == LegalDocument::terms ? "terms" : "privacy"; }

std::string_view title_key(LegalDocument d) { return d == LegalDocument::terms ? "服务条款" : "隐私政策"; }

// Works on bytes: "a\r\n\r\nb" gives "a" and "b", while a line holding only a space is kept.
std::vector<std::string> split_legal_lines(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      flush();  // CRLF leaves an empty piece between, which is dropped
      continue;
    }
    // U+0085 is C2 85; U+2028 and U+2029 are E2 80 A8 / E2 80 A9.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      flush();
      i += 1;
      continue;
    }
    // All three bytes must match, since other characters start alike: the ellipsis, E2 80 A6,
    // falls through and is copied byte by byte. The size check comes first, so a sequence cut off
    // at the end is not read past.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      flush();
      i += 2;
      continue;
    }
    cur += static_cast<char>(c);
  }
  flush();
  return out;
}

std::vector<std::string> legal_document_lines(LegalDocument d, const platform::BundleResources& bundle) {
  const auto& preferred = bundle.preferred_localizations();
  std::string first = preferred.empty() ? std::string(platform::kDevelopmentLocalization) : preferred.front();
  // An absent, unreadable or non-UTF-8 file moves on to the development localisation; a readable
  // but empty one ends the search with no lines.
  for (const std::string& loc : {first, std::string(platform::kDevelopmentLocalization)}) {
    auto path = bundle.path(std::string(raw_value(d)), "txt", "Legal/" + loc);
    if (!path) continue;
    auto text = fs::read_file(*path);
    if (!text || !text::is_utf8(*text)) continue;
    return split_legal_lines(*text);
  }
  return {};
}

LegalLine classify_legal_line(const std::string& line) {
  // The space is part of the mark, so "## A" fails this test and becomes section "A", and "#A"
  // stays a paragraph.
  if (line.starts_with("# ")) return {LegalLineKind::title, line.substr(2)};
  if (line.starts_with("## ")) return {LegalLineKind::section, line.substr(3)};
  return {LegalLineKind::paragraph, line};
}

}  // namespace tvx::ui
