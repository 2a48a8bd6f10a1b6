// Line list from the app-config document: synthetic latency, icons, quality,
// ordering, display names, the filter and the "lines.json" cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/fs.h"
#include "common/json.h"
#include "domain/lines.h"
#include "support/outside_json.h"

namespace tvx {
namespace {

using domain::Line;

// The result is unwrapped without a check, so the text passed in must be valid JSON, even where
// the test wants the document itself to be refused later.
json::Value parse(const char* text) { return json::parse_strict(text).value(); }

// Entries in a deliberately mixed order, with every kind of skipped entry.
constexpr const char* kSeededConfig = R"({
  "captcha_app_id": "190000",
  "citys": [
    {"name": "line_us_line0", "region": "us", "city": "洛杉矶", "free": false},
    {"name": "ab"},
    {"name": "line_ali_hz", "region": "HK", "city": "杭州", "free": true},
    {"name": "line_ali_hk", "region": "hk", "city": "香港", "free": "yes", "extra": [1]},
    "not an entry",
    {"name": ""},
    {"name": 5, "region": "hk"},
    {"region": "hk"},
    {"name": "bo", "city": "first"},
    {"name": "a", "region": null, "city": 7},
    {"name": "line_jp", "region": "jp"},
    {"name": "line_sg", "region": "sg"},
    {"name": "bo", "city": "second"},
    {"name": "line_tencent_hk", "region": "hk"},
    {"name": "line_us_line1", "region": "us"}
  ]
})";

// One expected row. Region and ping_is_measured are left out: the loop expects the flag to be
// false for each line, and region is checked separately on two rows.
struct Expected {
  const char* key;
  const char* name;
  const char* city;
  const char* icon;
  std::uint32_t ping;
  const char* quality;
  bool free;
};

TEST(Lines, SeededConfigGivesSortedListWithSyntheticLatency) {
  // Entries that are not objects, or whose name is missing, empty or not a string, are dropped
  // without an error. Other members fall back instead: a null region or a numeric city becomes
  // empty text, and free is true only for a JSON true, so "yes" counts as false.
  auto lines = domain::lines_from_app_config(parse(kSeededConfig));
  ASSERT_TRUE(lines.ok()) << lines.error();
  // Latencies cross-checked with an independent computation of the hash.
  const Expected want[] = {
      {"a", "a", "", "icon_china", 37, "优秀", false},
      {"ab", "ab", "", "icon_china", 37, "优秀", false},
      {"bo", "bo", "first", "icon_china", 37, "优秀", false},
      {"bo", "bo", "second", "icon_china", 37, "优秀", false},
      {"line_ali_hz", "阿里杭州直联", "杭州", "icon_china", 46, "优秀", true},
      {"line_jp", "line_jp", "", "icon_jp", 49, "优秀", false},
      {"line_sg", "line_sg", "", "icon_sg", 73, "良好", false},
      {"line_ali_hk", "阿里HK直联", "香港", "icon_hk", 91, "良好", false},
      {"line_tencent_hk", "腾讯HK直联", "", "icon_hk", 92, "良好", false},
      {"line_us_line0", "美国专线-阿里HK回国直联", "洛杉矶", "icon_us", 156, "一般", false},
      {"line_us_line1", "美国专线-腾讯HK回国直联", "", "icon_us", 157, "一般", false},
  };
  // Rows come out by rising latency. On a tie at 37, a and ab precede bo although the document
  // starts with ab, and the two entries named bo both survive in document order. The size check
  // must stop the test on a mismatch, since the loop indexes both lists.
  ASSERT_EQ(lines->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const Line& got = (*lines)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(got.key, want[i].key);
    EXPECT_EQ(got.name, want[i].name);
    EXPECT_EQ(got.city, want[i].city);
    EXPECT_EQ(got.icon, want[i].icon);
    EXPECT_EQ(got.synthetic_ping_ms, want[i].ping);
    EXPECT_EQ(got.quality, want[i].quality);
    EXPECT_EQ(got.free, want[i].free);
    EXPECT_FALSE(got.ping_is_measured);
  }
  // Region is kept as given, even when it did not match a row.
  EXPECT_EQ((*lines)[4].region, "HK");
  EXPECT_EQ((*lines)[0].region, "");
}

TEST(Lines, LatencyRowsAndQualityBoundaries) {
  struct Case {
    const char* key;
    const char* region;
    std::uint32_t ping;
    const char* icon;
    const char* quality;
  };
  // The hk rows fit 60 plus the key hash modulo 40: "a" hashes to 97, giving 17 and 77 ms; "ay"
  // gives 16320, remainder 0 and 60 ms; "ax" gives 16319, remainder 39 and 99 ms. The last two are
  // thus the ends of that range. The jp rows at 49 and 50 stand on either side of the first
  // quality boundary. "Us" is treated like an empty region because the match is case-sensitive,
  // and the non-ASCII key fits a hash taken over its UTF-8 bytes.
  const Case cases[] = {
      {"a", "", 37, "icon_china", "优秀"},
      {"a", "hk", 77, "icon_hk", "良好"},
      {"ay", "hk", 60, "icon_hk", "良好"},
      {"ax", "hk", 99, "icon_hk", "良好"},
      {"an", "jp", 49, "icon_jp", "优秀"},
      {"ao", "jp", 50, "icon_jp", "良好"},
      {"ad", "sg", 79, "icon_sg", "良好"},
      {"ax", "us", 179, "icon_us", "一般"},
      {"ax", "", 59, "icon_china", "良好"},
      {"ax", "Us", 59, "icon_china", "良好"},
      {"线路", "cn", 46, "icon_china", "优秀"},
  };
  for (const auto& c : cases) {
    // The additional brace level makes citys an array holding one object. Without it the two pairs
    // would form an object, and the document would be refused.
    json::Value doc = {{"citys", {{{"name", c.key}, {"region", c.region}}}}};
    auto lines = domain::lines_from_app_config(doc);
    ASSERT_TRUE(lines.ok());
    ASSERT_EQ(lines->size(), 1u);
    SCOPED_TRACE(std::string(c.key) + "/" + c.region);
    EXPECT_EQ(lines->front().synthetic_ping_ms, c.ping);
    EXPECT_EQ(lines->front().icon, c.icon);
    EXPECT_EQ(lines->front().quality, c.quality);
  }
  // Each step multiplies by 167 and adds the next byte: 97 * 167 + 98 = 16297. An empty key never
  // enters the loop and stays 0.
  EXPECT_EQ(domain::line_key_hash("ab"), 16297u);
  EXPECT_EQ(domain::line_key_hash(""), 0u);
  // Wraps modulo 2^32 rather than overflowing into a wider type.
  EXPECT_EQ(domain::line_key_hash("line_ali_hz"), 2499875806u);
}

TEST(Lines, DocumentsWithoutCitysArray) {
  // Both levels are covered: a root that is not an object, and a citys member that is absent or of
  // another type. All of them give the same error text.
  for (const char* text : {R"({})", R"({"citys": {}})", R"({"citys": "x"})", R"([])", R"(null)", R"("citys")"}) {
    auto lines = domain::lines_from_app_config(parse(text));
    ASSERT_FALSE(lines.ok()) << text;
    EXPECT_EQ(lines.error(), "app config has no citys array");
  }
  // An array whose entries are all skipped is still a valid document, so the result is an empty
  // list and not an error.
  auto empty = domain::lines_from_app_config(parse(R"({"citys": [{"name": ""}, {"city": "x"}, 3]})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(Lines, DisplayNames) {
  // The key must match exactly. Upper case, a trailing space or an unlisted number such as line4
  // finds no translation, and the key itself is returned as the name.
  const std::pair<const char*, const char*> cases[] = {
      {"line_ali_hz", "阿里杭州直联"},        {"line_ali_sz", "阿里深圳直联"},
      {"line_ali_bj", "阿里北京直联"},        {"line_ali_hk", "阿里HK直联"},
      {"line_tencent_sz", "腾讯深圳直联"},    {"line_tencent_bj", "腾讯北京直联"},
      {"line_tencent_hk", "腾讯HK直联"},      {"line_us_line0", "美国专线-阿里HK回国直联"},
      {"line_us_line1", "美国专线-腾讯HK回国直联"}, {"line_us_line2", "美国专线-阿里杭州回国直联"},
      {"line_us_line3", "美国专线-腾讯深圳回国直联"},
      {"LINE_ALI_HZ", "LINE_ALI_HZ"},         {"line_ali_hz ", "line_ali_hz "},
      {"line_us_line4", "line_us_line4"},     {"", ""},
  };
  for (const auto& [key, name] : cases) EXPECT_EQ(domain::localized_line_name(key), name) << key;
}

TEST(Lines, LineRecordHasEveryFieldUnderItsName) {
  // The values are assigned by position, so reordering the members of Line changes what this
  // initializer means. Both flags are true here, unlike in parsed lines, where ping_is_measured is
  // false.
  Line l{"line_ali_hk", "阿里HK直联", "hk", "香港", "icon_hk", 91, "良好", true, true};
  json::Value want = parse(R"({"key": "line_ali_hk", "name": "阿里HK直联", "region": "hk", "city": "香港",
      "icon": "icon_hk", "synthetic_ping_ms": 91, "quality": "良好", "free": true, "ping_is_measured": true})");
  json::Value rec = client::line_record(l);
  EXPECT_EQ(rec, want);
  // JSON equality treats a signed and an unsigned 91 as equal, so the comparison above would not
  // notice a change of number type.
  EXPECT_TRUE(rec["synthetic_ping_ms"].is_number_unsigned());
}

// Adding the city tells entries with the same key apart and makes a wrong match easier to read in
// a failure message.
std::vector<std::string> keys_of(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.key + (l.city.empty() ? "" : "@" + l.city));
  return out;
}

TEST(Lines, FilterIgnoresPaddingAndCase) {
  auto lines = domain::lines_from_app_config(parse(kSeededConfig)).value();
  // The filter keeps the order of its input. The two us lines belong here because their display
  // names contain HK, whatever their region says.
  const std::vector<std::string> hk = {"line_ali_hk@香港", "line_tencent_hk", "line_us_line0@洛杉矶",
                                       "line_us_line1"};
  EXPECT_EQ(keys_of(domain::filter_lines(lines, "hk")), hk);
  // Padding includes non-ASCII blanks: U+3000 is the ideographic space and U+00A0 the no-break
  // space. A trim limited to ASCII would leave them in the query and match nothing.
  for (const char* q : {"  hK\t", "HK", "\u3000Hk\n", "\u00a0hk"}) {
    EXPECT_EQ(keys_of(domain::filter_lines(lines, q)), hk) << q;
  }
  // A query that is empty after trimming returns the whole list unchanged, U+2003 (em space)
  // included.
  for (const char* q : {"", "   ", "\t\n", "\u2003"}) {
    EXPECT_EQ(domain::filter_lines(lines, q), lines) << "blank query";
  }
  // Only the display name is searched: not city, region or a key hidden by its name.
  EXPECT_TRUE(domain::filter_lines(lines, "香港").empty());
  EXPECT_TRUE(domain::filter_lines(lines, "line_ali").empty());
  EXPECT_EQ(keys_of(domain::filter_lines(lines, "杭州")), std::vector<std::string>{"line_ali_hz@杭州"});
  // line_jp and line_sg have no translated name, so their key is the display name and can be
  // found; the translated lines cannot be found by key.
  EXPECT_EQ(keys_of(domain::filter_lines(lines, "LINE_")), (std::vector<std::string>{"line_jp", "line_sg"}));
}

TEST(Lines, FilterUsesUnicodeLowerCase) {
  json::Value doc = {{"citys", {{{"name", "ÄPFEL-ΣΟΦΙΑ"}}, {{"name", "Straße"}}, {{"name", "plain"}}}}};
  auto lines = domain::lines_from_app_config(doc).value();
  // Query and display name are both lower-cased, so either side may carry the capitals, Greek and
  // accented letters included.
  auto only = [&](const char* q) { return keys_of(domain::filter_lines(lines, q)); };
  EXPECT_EQ(only("äpfel"), std::vector<std::string>{"ÄPFEL-ΣΟΦΙΑ"});
  EXPECT_EQ(only("ÄPFEL"), std::vector<std::string>{"ÄPFEL-ΣΟΦΙΑ"});
  EXPECT_EQ(only("σοφ"), std::vector<std::string>{"ÄPFEL-ΣΟΦΙΑ"});
  EXPECT_EQ(only("STRASSE"), std::vector<std::string>{});  // lower-casing, not case folding
  EXPECT_EQ(only("STRAßE"), std::vector<std::string>{"Straße"});
}

TEST(LinesCache, WrittenFileMatchesAnOutsideWriter) {
  testing::ScratchDir dir;
  json::Value doc = parse(kSeededConfig);
  // The added member has nothing to do with lines. It shows that the cache stores the whole
  // document, with fractions, null, non-ASCII text and an empty object intact.
  doc["zeta"] = {{"b", 1.5}, {"a", {true, nullptr, "中文"}}, {"empty", json::Value::object()}};
  ASSERT_TRUE(domain::write_lines_cache(dir.path(), doc).ok());
  EXPECT_EQ(testing::python_json_form(dir.file("lines.json")), "ok");

  auto back = domain::read_lines_cache(dir.path());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, doc);
  // Only the file itself remains: no temporary beside it.
  std::size_t entries = 0;
  // A temporary file left behind by the write would raise this count to 2.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(LinesCache, UnreadableCacheCountsAsNone) {
  testing::ScratchDir dir;
  // With no file yet, the reader gives an empty optional, the same answer as for bad content, so
  // callers handle one case.
  EXPECT_FALSE(domain::read_lines_cache(dir.path()).has_value());
  // Besides plain garbage, these are refused: text after the document, a repeated key, a string
  // that is not UTF-8, and an empty file.
  const char* bad[] = {"not json", "{\"citys\": []} trailing", "{\"a\": 1, \"a\": 2}", "\"\xff\"", ""};
  for (const char* content : bad) {
    ASSERT_TRUE(fs::write_atomic(dir.file("lines.json"), content).ok());
    EXPECT_FALSE(domain::read_lines_cache(dir.path()).has_value()) << content;
  }
  // Any JSON value is a document; whether it holds lines is decided later.
  ASSERT_TRUE(fs::write_atomic(dir.file("lines.json"), " [1] ").ok());
  EXPECT_EQ(domain::read_lines_cache(dir.path()), parse("[1]"));
}

TEST(LinesCache, FailedWriteKeepsTheOldFile) {
  testing::ScratchDir dir;
  ASSERT_TRUE(domain::write_lines_cache(dir.path(), parse(R"({"citys": [{"name": "old"}]})")).ok());
  // The writer does not create its directory, so a missing one is a failure.
  EXPECT_FALSE(domain::write_lines_cache(dir.file("missing"), parse("{}")).ok());
  // Root passes permission checks regardless of the mode bits, so the write below would succeed
  // and the expectation would fail.
  if (geteuid() != 0) {
    // Mode 0500 still allows listing and reading but no new or renamed entries. The check that
    // follows is an EXPECT, so the test always reaches the line that restores 0700; without it the
    // file could not be removed from the directory at cleanup.
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    EXPECT_FALSE(domain::write_lines_cache(dir.path(), parse(R"({"citys": []})")).ok());
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  }
  EXPECT_EQ(domain::read_lines_cache(dir.path()), parse(R"({"citys": [{"name": "old"}]})"));
}

}  // namespace
}  // namespace tvx
