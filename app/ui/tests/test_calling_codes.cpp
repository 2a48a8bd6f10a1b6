/*
 * Checks the list of country calling codes from its JSON text to what a user sees: parsing, the
 * name shown for a language, and the search. Most tests use the small list in kList, with
 * temporary bundles standing for the app's resources. The last one loads the list in the app's own
 * resources and checks the properties that the search and the ids rely on.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "calling/calling_codes.h"
#include "common/fs.h"
#include "platform/bundle_resources.h"
#include "support/temp_bundle.h"

namespace tvx::ui {
namespace {

using testing::TempBundle;

// Tests pick rows by position and expect search results in this order, so adding or moving a row
// changes their expectations. US and CA share the code 1, and US carries an unknown key that
// parsing must ignore.
const char* kList = R"([
  {"region":"CN","callingCode":"86","nativeName":"中国","englishName":"China"},
  {"region":"HK","callingCode":"852","nativeName":"香港","englishName":"Hong Kong"},
  {"region":"US","callingCode":"1","nativeName":"United States","englishName":"United States","extra":1},
  {"region":"CA","callingCode":"1","nativeName":"Canada","englishName":"Canada"},
  {"region":"RE","callingCode":"262","nativeName":"La Réunion","englishName":"Réunion"},
  {"region":"XZ","callingCode":"999","nativeName":"Nowhere Land","englishName":"Nowhere"},
  {"region":"FW","callingCode":"123","nativeName":"１２３国","englishName":"Fullwidth"}
])";

// Keeps the order and any duplicates, so comparing the result checks the order of the list as well
// as its content.
std::vector<std::string> regions_of(const std::vector<CallingCodeRegion>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.region);
  return out;
}

TEST(CallingCodes, ParsesInOrderOrNotAtAll) {
  auto list = parse_calling_codes(kList);
  ASSERT_EQ(list.size(), 7u);
  // An id joins the region and the English name, not the native one.
  EXPECT_EQ(list[0].id(), "CN:China");
  EXPECT_EQ(list[2].calling_code, "1");
  struct Case {
    const char* name;
    const char* text;
  } broken[] = {
      {"missing englishName", R"([{"region":"CN","callingCode":"86","nativeName":"中国"}])"},
      {"number code", R"([{"region":"CN","callingCode":86,"nativeName":"中国","englishName":"China"}])"},
      {"not an object", R"([{"region":"CN","callingCode":"86","nativeName":"中国","englishName":"China"}, 1])"},
      {"not an array", R"({"region":"CN"})"},
      {"not json", "[{"},
  };
  // One bad entry empties the whole result: the "not an object" row starts with a valid entry that
  // is dropped too.
  for (const auto& c : broken) EXPECT_TRUE(parse_calling_codes(c.text).empty()) << c.name;
  EXPECT_TRUE(parse_calling_codes("[]").empty());

  TempBundle b;
  // A bundle without the file gives an empty list, just as broken text does.
  EXPECT_TRUE(load_calling_codes(platform::BundleResources(b.root(), {"en"})).empty());
  b.put("CallingCodes.json", kList);
  EXPECT_EQ(load_calling_codes(platform::BundleResources(b.root(), {"en"})).size(), 7u);
}

TEST(CallingCodes, DisplayNames) {
  TempBundle b;
  // HK is looked up under the key 中国香港, not the list's own 香港. The English bundle finds this text,
  // while the zh-Hans one has no table here and shows the key itself.
  b.put("en.lproj/Localizable.json", R"({"中国香港": "Hong Kong, China"})");
  platform::BundleResources en(b.root(), {"en"});
  platform::BundleResources hans(b.root(), {"zh-Hans"});
  auto list = parse_calling_codes(kList);
  struct Case {
    std::size_t index;
    const platform::BundleResources* bundle;
    std::string locale;
    std::string want;
  } cases[] = {
      {0, &hans, "zh-Hans", "中国"},
      {0, &en, "en", "China"},
      {1, &en, "en", "Hong Kong, China"},  // the table's text, not the locale's
      {1, &hans, "zh-Hans", "中国香港"},
      {2, &en, "en", "United States"},
      {5, &en, "en", "Nowhere Land"},  // no name for the code: the native name
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(list[c.index], c.locale, *c.bundle), c.want) << c.want;
}

TEST(CallingCodes, SearchRule) {
  // Left empty on purpose: without a table HK is shown as 中国香港 even in English, which the 中国 row
  // relies on.
  TempBundle b;
  platform::BundleResources en(b.root(), {"en"});
  auto list = parse_calling_codes(kList);
  using V = std::vector<std::string>;
  // Outer whitespace is dropped, and a query that is then empty or a lone plus keeps the full
  // list. ASCII digits, with or without a plus, search the codes, and an incomplete code is
  // enough: "8" finds 86 and 852, "+1" finds 1, 1 and 123. A plus before anything else finds
  // nothing. Other text ignores case and may match inside a name or the region, as "hk" does.
  struct Case {
    std::string query;
    V want;
  } cases[] = {
      {"", {"CN", "HK", "US", "CA", "RE", "XZ", "FW"}},
      {"  \n", {"CN", "HK", "US", "CA", "RE", "XZ", "FW"}},
      {"+", {"CN", "HK", "US", "CA", "RE", "XZ", "FW"}},
      {" 86 ", {"CN"}},
      {"+1", {"US", "CA", "FW"}},
      {"8", {"CN", "HK"}},
      {"hk", {"HK"}},
      {"HONG", {"HK"}},
      {"+hk", {}},
      {"reunion", {"RE"}},  // diacritics do not count
      {"中国", {"CN", "HK"}},  // "中国香港" is the shown name of HK
      {"１２３", {"FW"}},  // full-width digits are a name search
      {"+86x", {}},
      {"states", {"US"}},
  };
  for (const auto& c : cases) EXPECT_EQ(regions_of(filter_regions(list, c.query, "en", en)), c.want) << c.query;
}

TEST(CallingCodes, ShippedListIsCompleteAndStartsWithChina) {
  platform::BundleResources shipped(TVX_UI_RESOURCES, {"zh-Hans"});
  auto list = load_calling_codes(shipped);
  // Since one bad entry would empty the list, this also shows that every shipped entry parses, and
  // it must hold before front() is used.
  ASSERT_GE(list.size(), 30u);
  EXPECT_EQ(list.front().region, "CN");
  EXPECT_EQ(list.front().calling_code, "86");
  std::set<std::string> ids;
  for (const auto& r : list) {
    // Codes may repeat between regions, so uniqueness is asked of the id; insert reports false for
    // one already seen.
    EXPECT_TRUE(ids.insert(r.id()).second) << r.id();
    EXPECT_FALSE(r.calling_code.empty());
    // Only ASCII digits may appear, so a code stored with its plus sign fails here.
    for (char c : r.calling_code) EXPECT_TRUE(c >= '0' && c <= '9') << r.id();
  }
}

}  // namespace
}  // namespace tvx::ui
