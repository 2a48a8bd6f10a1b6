// The calling-code list among the bundle's resources, how a region is named
// and how the picker's search matches it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/bundle_resources.h"

namespace tvx::ui {

struct CallingCodeRegion {
  std::string region;        // "CN"
  std::string calling_code;  // digits without "+": "86"
  std::string native_name;
  std::string english_name;

  // "CN:China": two entries are one row exactly when their ids are equal.
  std::string id() const { return region + ":" + english_name; }
  bool operator==(const CallingCodeRegion&) const = default;
};

// The list in file order; empty when the text is not a JSON array of objects
// that all carry the four keys as texts (there is no partial list).
std::vector<CallingCodeRegion> parse_calling_codes(std::string_view json_text);
// "CallingCodes.json" of `bundle`, parsed; empty when missing or unreadable.
std::vector<CallingCodeRegion> load_calling_codes(const platform::BundleResources& bundle);

// The process's list and display locale, made once from resources() on first use.
const std::vector<CallingCodeRegion>& calling_code_regions();
const std::string& calling_code_display_locale();

// The name shown for a region in `locale` (a localisation such as "en" or
// "zh-Hans"): the table's texts for HK, MO and TW; otherwise the locale's
// name for the region code; the native name when the locale has none.
std::string display_name(const CallingCodeRegion& r, const std::string& locale,
                         const platform::BundleResources& bundle);
std::string display_name(const CallingCodeRegion& r);

// The search rule: an empty (trimmed) query matches all; a query of ASCII
// digits (after an optional "+") matches a code prefix; anything else is a
// case- and diacritic-insensitive substring of the shown, native or English
// name or the region code.
bool matches(const CallingCodeRegion& r, std::string_view query, const std::string& shown_name);

std::vector<CallingCodeRegion> filter_regions(const std::vector<CallingCodeRegion>& all, std::string_view query,
                                              const std::string& locale, const platform::BundleResources& bundle);

}  // namespace tvx::ui
