/*
 * Turns the core's line objects into the values the app shows and searches them. lines_of_document
 * passes each object to SpeedLine::from_json, which has LineRegion::from_code choose the region's
 * name and mark. Names come from the translator or from ICU in the language held by a
 * mutex-guarded tag, so that tag must be set before lines are read: names already built do not
 * change. filter_lines works on the finished values alone.
 */
#include "lines/speed_line.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <mutex>
#include <set>

#include "common/text.h"
#include "model/localization.h"

namespace tvx::app {
namespace {

std::mutex& region_lock() {
  static std::mutex m;
  return m;
}
std::string& region_locale_tag() {
  static std::string tag = "zh-Hans";
  return tag;
}

const std::set<std::string>& iso_region_codes() {
  static const std::set<std::string> codes = [] {
    std::set<std::string> out;
    // ICU ends this array with a null pointer.
    for (const char* const* c = icu::Locale::getISOCountries(); *c != nullptr; ++c) out.insert(*c);
    return out;
  }();
  return codes;
}

// The region's name in the configured language, or nullopt when the locale
// data has none (ICU then answers the code itself).
std::optional<std::string> region_display_name(const std::string& code) {
  std::string tag;
  {
    // The tag is copied under the lock, so the ICU calls below run without holding it.
    std::lock_guard<std::mutex> g(region_lock());
    tag = region_locale_tag();
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale language = icu::Locale::forLanguageTag(tag, status);
  // A malformed tag still yields names, in Chinese.
  if (U_FAILURE(status)) language = icu::Locale("zh", "", "", "");
  icu::UnicodeString name;
  icu::Locale("", code.c_str()).getDisplayCountry(language, name);
  std::string out;
  name.toUTF8String(out);
  if (out.empty() || out == code) return std::nullopt;
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Case- and diacritic-free form for the search.
icu::UnicodeString search_form(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  // If ICU cannot decompose, the text is searched as it stands and only case is ignored.
  if (U_SUCCESS(status)) {
    icu::UnicodeString decomposed = nfd->normalize(s, status);
    if (U_SUCCESS(status)) s = decomposed;
  }
  icu::UnicodeString out;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    // Decomposition has split "é" into "e" and a combining accent, and dropping the accent leaves
    // "e". Stepping by U16_LENGTH keeps surrogate pairs together.
    if (u_charType(c) != U_NON_SPACING_MARK) out.append(c);
    i += U16_LENGTH(c);
  }
  out.foldCase(U_FOLD_CASE_DEFAULT);
  return out;
}

bool contains(std::string_view haystack, const icu::UnicodeString& needle) {
  return search_form(haystack).indexOf(needle) >= 0;
}

// Case alone is ignored here: a region code is not a word with accents.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  auto fold = [](std::string_view t) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<int32_t>(t.size())));
    return s.foldCase(U_FOLD_CASE_DEFAULT);
  };
  return fold(a) == fold(b);
}

}  // namespace

void set_region_name_locale(std::string tag) {
  std::lock_guard<std::mutex> g(region_lock());
  region_locale_tag() = tag.empty() ? std::string("zh-Hans") : std::move(tag);
}

std::string flag_emoji(std::string_view code) {
  icu::UnicodeString out;
  // Moves upper-case letters onto the regional indicators: "C" is 67, and 67 + 127397 is 127464,
  // or U+1F1E8. Lower-case letters would land outside that block, so callers pass upper case.
  for (unsigned char b : code) out.append(static_cast<UChar32>(b + 127397));
  std::string text;
  out.toUTF8String(text);
  return text;
}

LineRegion LineRegion::from_code(std::string_view text) {
  std::string_view trimmed = text::trim(text);
  LineRegion region;
  // Anything but two ASCII letters leaves the code empty: " hk " becomes "HK", while "HKG" gives
  // no code and ends at the globe.
  if (trimmed.size() == 2 && is_ascii_letter(trimmed[0]) && is_ascii_letter(trimmed[1])) {
    for (char c : trimmed) region.code.push_back(static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c));
  }
  // These three are settled before the ICU lookup because they have bundled images and translated
  // names of their own.
  if (region.code == "CN") return {region.code, tr("中国大陆"), Mark::image("icon_china")};
  if (region.code == "HK") return {region.code, tr("中国香港"), Mark::image("icon_hk")};
  if (region.code == "US") return {region.code, tr("美国"), Mark::image("icon_us")};
  if (!region.code.empty() && iso_region_codes().count(region.code) != 0) {
    if (auto name = region_display_name(region.code)) return {region.code, *name, Mark::flag(flag_emoji(region.code))};
  }
  // A well-formed code that ICU does not list, or has no name for, keeps its letters here, so a
  // search for that code still finds the line.
  return {region.code, tr("地区未知"), Mark::globe()};
}

std::optional<SpeedLine> SpeedLine::from_json(const json::Value& line) {
  const std::string* key = json::get_string(line, "key");
  if (key == nullptr || key->empty()) return std::nullopt;
  SpeedLine out;
  out.id = *key;
  const std::string* name = json::get_string(line, "name");
  // The key stands in for a missing name, so a line always has something to show; a name that is
  // present but empty is kept.
  out.name = name ? *name : *key;
  const std::string* region = json::get_string(line, "region");
  out.region = LineRegion::from_code(region ? *region : std::string());
  const std::string* quality = json::get_string(line, "quality");
  out.quality = quality ? *quality : std::string();
  if (const json::Value* ping = json::get_member(line, "synthetic_ping_ms")) out.latency = json::as_i64(*ping);
  const bool* measured = json::get_bool(line, "ping_is_measured");
  out.measured = measured && *measured;
  const bool* free = json::get_bool(line, "free");
  out.free = free && *free;
  return out;
}

std::vector<SpeedLine> lines_of_document(const json::Value& document) {
  std::vector<SpeedLine> out;
  const json::Value* lines = document.is_object() ? json::get_member(document, "lines") : nullptr;
  if (lines == nullptr || !lines->is_array()) return out;
  // The whole list is checked before any line is built, so a bad last element discards the good
  // ones before it too.
  for (const auto& element : *lines) {
    if (!element.is_object()) return {};
  }
  for (const auto& element : *lines) {
    if (auto line = SpeedLine::from_json(element)) out.push_back(std::move(*line));
  }
  return out;
}

std::vector<SpeedLine> filter_lines(const std::vector<SpeedLine>& lines, std::string_view query) {
  std::string_view trimmed = text::trim(query);
  if (trimmed.empty()) return lines;
  // Folded once for all lines; contains folds the other side in the same way, so "Zurich" finds
  // "Zürich".
  const icu::UnicodeString needle = search_form(trimmed);
  std::vector<SpeedLine> out;
  for (const auto& line : lines) {
    // Names match on any part but the code only as a whole: "jp" finds region JP by its code, "j"
    // does not.
    if (contains(line.name, needle) || contains(line.region.name, needle) ||
        (!line.region.code.empty() && same_ignoring_case(line.region.code, trimmed))) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace tvx::app
