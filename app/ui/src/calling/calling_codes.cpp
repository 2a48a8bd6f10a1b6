/*
 * Reads the region list from a bundled JSON file, works out the name to show for a region in a
 * given locale, and filters the list by a typed query. Loading runs from the file's text through a
 * parser that accepts the whole list or nothing. Filtering first computes a region's shown name
 * and then hands it to the matcher, so a search can hit the localised name as well as the stored
 * ones. The process-wide list and locale are made on first use and then stay fixed.
 */
#include "calling/calling_codes.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <mutex>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "texts/texts.h"

namespace tvx::ui {

std::vector<CallingCodeRegion> parse_calling_codes(std::string_view json_text) {
  auto v = json::parse_strict(json_text);
  if (!v || !v->is_array()) return {};
  std::vector<CallingCodeRegion> out;
  for (const auto& e : *v) {
    if (!e.is_object()) return {};
    const std::string* region = json::get_string(e, "region");
    const std::string* code = json::get_string(e, "callingCode");
    const std::string* native = json::get_string(e, "nativeName");
    const std::string* english = json::get_string(e, "englishName");
    if (!region || !code || !native || !english) return {};
    out.push_back({*region, *code, *native, *english});
  }
  return out;
}

std::vector<CallingCodeRegion> load_calling_codes(const platform::BundleResources& bundle) {
  auto path = bundle.path("CallingCodes", "json");
  if (!path) return {};
  auto text = fs::read_file(*path);
  if (!text) return {};
  return parse_calling_codes(*text);
}

const std::vector<CallingCodeRegion>& calling_code_regions() {
  static std::once_flag once;
  // Allocated once and not deleted, so the reference handed out stays valid even while other
  // statics are destroyed at exit.
  static std::vector<CallingCodeRegion>* list;
  std::call_once(once, [] { list = new std::vector<CallingCodeRegion>(load_calling_codes(resources())); });
  return *list;
}

const std::string& calling_code_display_locale() {
  static const std::string locale = [] {
    const auto& pref = resources().preferred_localizations();
    return pref.empty() ? std::string(platform::kDevelopmentLocalization) : pref.front();
  }();
  return locale;
}

namespace {

icu::Locale icu_locale(const std::string& tag) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale l = icu::Locale::forLanguageTag(tag, status);
  // A tag that ICU cannot parse falls back to the root locale instead of failing the lookup.
  return U_FAILURE(status) ? icu::Locale::getRoot() : l;
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Case-folded, decomposed, without combining marks: the form in which names
// are compared.
icu::UnicodeString fold(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_SUCCESS(status)) {
    // NFD splits "É" into "E" and a combining accent; the loop below drops the accent and foldCase
    // leaves "e". If normalising fails, the text goes on undecomposed.
    icu::UnicodeString d = nfd->normalize(u, status);
    if (U_SUCCESS(status)) u = d;
  }
  icu::UnicodeString out;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) out.append(c);
    // Steps by code point: a character outside the basic plane takes two UTF-16 units.
    i += U16_LENGTH(c);
  }
  out.foldCase();
  return out;
}

bool contains_folded(const icu::UnicodeString& hay, const icu::UnicodeString& needle) {
  return hay.indexOf(needle) >= 0;
}

}  // namespace

std::string display_name(const CallingCodeRegion& r, const std::string& locale,
                         const platform::BundleResources& bundle) {
  if (r.region == "HK") return bundle.localized("中国香港");
  if (r.region == "MO") return bundle.localized("中国澳门");
  if (r.region == "TW") return bundle.localized("中国台湾");
  icu::UnicodeString name;
  icu::Locale("", r.region.c_str()).getDisplayCountry(icu_locale(locale), name);
  std::string shown = to_utf8(name);
  // ICU answers the code itself when it has no name for it.
  if (shown.empty() || shown == r.region) return r.native_name;
  return shown;
}

std::string display_name(const CallingCodeRegion& r) {
  return display_name(r, calling_code_display_locale(), resources());
}

bool matches(const CallingCodeRegion& r, std::string_view query, const std::string& shown_name) {
  std::string_view q = text::trim(query);
  if (q.empty()) return true;
  // "+86" and "86" both leave "86". A lone "+" leaves nothing, which passes the digit test and is
  // a prefix of any code, so it matches like an empty query.
  std::string_view digits = q.front() == '+' ? q.substr(1) : q;
  bool all_ascii_digits = true;
  for (char c : digits)
    if (c < '0' || c > '9') all_ascii_digits = false;
  // Returns either way, so digits are not looked up in the names: "8" finds code "86", "6" does
  // not.
  if (all_ascii_digits) return std::string_view(r.calling_code).starts_with(digits);
  // Folds the whole trimmed query, so a "+" in front of letters stays part of the text sought.
  icu::UnicodeString needle = fold(q);
  for (const std::string* field : {&shown_name, &r.native_name, &r.english_name, &r.region})
    if (contains_folded(fold(*field), needle)) return true;
  return false;
}

std::vector<CallingCodeRegion> filter_regions(const std::vector<CallingCodeRegion>& all, std::string_view query,
                                              const std::string& locale, const platform::BundleResources& bundle) {
  std::vector<CallingCodeRegion> out;
  for (const auto& r : all)
    if (matches(r, query, display_name(r, locale, bundle))) out.push_back(r);
  return out;
}

}  // namespace tvx::ui
