/*
 * Checks how a line entry from a JSON document becomes a SpeedLine, how its region code becomes a
 * name and a mark, and how a search text picks lines. The helper builds a well-formed entry, and
 * the tests send good and malformed ones through from_json, lines_of_document and filter_lines.
 * Region names pass through a translator that the tests of the process share, so the test that
 * installs one has to take it out again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lines/speed_line.h"
#include "model/localization.h"

namespace tvx::app {
namespace {

using Mark = LineRegion::Mark;

json::Value line(const char* key, const char* name, const char* region) {
  return {{"key", key}, {"name", name}, {"region", region}, {"quality", "良好"}, {"synthetic_ping_ms", 40},
          {"ping_is_measured", true}, {"free", false}};
}

TEST(LineRegion, CodesNamesAndMarks) {
  struct Case {
    const char* input;
    std::string code, name;
    Mark mark;
  };
  // White space around the input is dropped and the case folded, so " hk\n" gives HK. Two ASCII
  // letters are kept as the code even when no region has them, as with QQ, while other input
  // leaves the code empty; both end with the unknown name and the globe.
  const std::vector<Case> cases = {
      {"CN", "CN", "中国大陆", Mark::image("icon_china")},
      {" hk\n", "HK", "中国香港", Mark::image("icon_hk")},
      {"\tUs ", "US", "美国", Mark::image("icon_us")},
      {"jp", "JP", "日本", Mark::flag("\U0001F1EF\U0001F1F5")},
      {"de", "DE", "德国", Mark::flag("\U0001F1E9\U0001F1EA")},
      // Two letters that name no ISO region.
      {"QQ", "QQ", "地区未知", Mark::globe()},
      {"USA", "", "地区未知", Mark::globe()},
      {"h1", "", "地区未知", Mark::globe()},
      {"香港", "", "地区未知", Mark::globe()},
      {"", "", "地区未知", Mark::globe()},
      {"   ", "", "地区未知", Mark::globe()},
      // Full-width letters are not ASCII letters.
      {"ＪＰ", "", "地区未知", Mark::globe()},
  };
  for (const auto& c : cases) {
    LineRegion r = LineRegion::from_code(c.input);
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_EQ(r.name, c.name) << c.input;
    EXPECT_EQ(r.mark, c.mark) << c.input;
  }
}

TEST(LineRegion, FixedNamesGoThroughTheTranslator) {
  set_translator([](std::string_view key) { return key == "中国香港" ? std::string("Hong Kong") : std::string(key); });
  EXPECT_EQ(LineRegion::from_code("hk").name, "Hong Kong");
  EXPECT_EQ(LineRegion::from_code("cn").name, "中国大陆");
  // An empty function removes the translator. Left in place, it would turn the Hong Kong name in
  // later tests of this process into English.
  set_translator({});
  EXPECT_EQ(LineRegion::from_code("hk").name, "中国香港");
}

TEST(LineRegion, FlagEmojiIsTheRegionalIndicatorPair) {
  // Each letter maps to U+1F1E6 plus its distance from A, so Z, 25 further on, is U+1F1FF.
  EXPECT_EQ(flag_emoji("AZ"), "\U0001F1E6\U0001F1FF");
  EXPECT_EQ(flag_emoji("JP"), "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5");
}

TEST(SpeedLine, ReadsEachFieldWithItsFallback) {
  auto full = SpeedLine::from_json(line("hk-1", "香港 1", "HK"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id, "hk-1");
  EXPECT_EQ(full->name, "香港 1");
  EXPECT_EQ(full->region.code, "HK");
  EXPECT_EQ(full->quality, "良好");
  EXPECT_EQ(full->latency, 40);
  EXPECT_TRUE(full->measured);
  EXPECT_FALSE(full->free);

  // The optional fields all hold a wrong type here. None is converted, not even the text "40" or
  // the number 1; each takes its fallback and the line survives.
  auto bare = SpeedLine::from_json({{"key", "x"}, {"name", 5}, {"synthetic_ping_ms", "40"}, {"ping_is_measured", 1},
                                    {"free", "yes"}, {"quality", nullptr}, {"region", 7}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->name, "x") << "named after its key";
  EXPECT_EQ(bare->latency, std::nullopt);
  EXPECT_FALSE(bare->measured);
  EXPECT_FALSE(bare->free);
  EXPECT_EQ(bare->quality, "");
  EXPECT_EQ(bare->region.mark, Mark::globe());

  // A key that is not text rejects the whole line, whereas the same 12.5 as a ping only costs the
  // latency, as the next case shows.
  EXPECT_EQ(SpeedLine::from_json({{"key", 12.5}, {"synthetic_ping_ms", 12.5}}), std::nullopt);
  auto fractional = SpeedLine::from_json({{"key", "k"}, {"synthetic_ping_ms", 12.5}});
  ASSERT_TRUE(fractional);
  EXPECT_EQ(fractional->latency, std::nullopt);

  for (const json::Value& bad : {json::Value({{"key", ""}}), json::Value({{"name", "n"}}), json::Value({{"key", 3}})}) {
    EXPECT_EQ(SpeedLine::from_json(bad), std::nullopt) << bad.dump();
  }
}

TEST(SpeedLine, ListOfADocument) {
  json::Value lines = json::Value::array({line("a", "A", "HK"), json::Value({{"key", ""}}), line("b", "B", "US")});
  auto got = lines_of_document({{"lines", lines}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[1].id, "b");

  // An object that makes no line is skipped, but an element that is no object empties the whole
  // result, although good lines stand before it.
  json::Value spoiled = lines;
  spoiled.push_back(3);
  EXPECT_TRUE(lines_of_document({{"lines", spoiled}}).empty()) << "one number spoils the list";
  EXPECT_TRUE(lines_of_document({{"lines", line("a", "A", "HK")}}).empty());
  EXPECT_TRUE(lines_of_document({{"lines", nullptr}}).empty());
  EXPECT_TRUE(lines_of_document(json::Value::object()).empty());
}

TEST(SpeedLine, Search) {
  std::vector<SpeedLine> all = lines_of_document({{"lines", json::Value::array({
      line("hk-1", "港线 1", "HK"),
      line("jp-1", "Tokyo Premium", "JP"),
      line("us-1", "Los Ángeles", "US"),
      line("hk-2", "Sha Tin", "hk"),
      line("cn-1", "上海", "CN"),
  })}});
  // Keeps the order that filter_lines gives, so the expectations check order as well as
  // membership.
  auto ids = [&](std::string_view q) {
    std::vector<std::string> out;
    for (const auto& l : filter_lines(all, q)) out.push_back(l.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(""), (V{"hk-1", "jp-1", "us-1", "hk-2", "cn-1"}));
  EXPECT_EQ(ids(" \t\n"), (V{"hk-1", "jp-1", "us-1", "hk-2", "cn-1"}));
  // The region code matches whole, in either case, even where no name has it.
  EXPECT_EQ(ids("hk"), (V{"hk-1", "hk-2"}));
  EXPECT_EQ(ids(" HK "), (V{"hk-1", "hk-2"}));
  // The code is compared ignoring case only, not accents.
  EXPECT_EQ(ids("h\u1E31"), V{});
  // An h, a combining acute accent and a k. Name matching ignores the accent, but no name here
  // contains hk, and the ids, which do, are not searched.
  EXPECT_EQ(ids("h\u0301k"), V{});
  // A single letter is no region code: it matches by name only.
  EXPECT_EQ(ids("h"), (V{"hk-2"}));
  // Case and accents are ignored.
  EXPECT_EQ(ids("angeles"), (V{"us-1"}));
  EXPECT_EQ(ids("TOKYO"), (V{"jp-1"}));
  // Region names count too.
  EXPECT_EQ(ids("日本"), (V{"jp-1"}));
  // The text may stand anywhere in the region name, so this covers both 中国香港 and 中国大陆.
  EXPECT_EQ(ids("中国"), (V{"hk-1", "hk-2", "cn-1"}));
  EXPECT_EQ(ids("香港"), (V{"hk-1", "hk-2"}));
  EXPECT_EQ(ids("zz"), V{});
}

}  // namespace
}  // namespace tvx::app
