/*
 * Turns the app configuration document into a sorted list of lines for display, filters that list
 * by name, and keeps the document in a cache file. The ping shown is not measured: it is computed
 * from the region's row and a hash of the key, and both quality and sort order follow from it. The
 * cache holds the raw document, so its lines are derived again through lines_from_app_config.
 */
#include "domain/lines.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>

#include "common/fs.h"
#include "common/text.h"

namespace tvx::domain {

namespace {

struct NamedLine {
  std::string_view key;
  std::string_view name;
};

constexpr NamedLine kLineNames[] = {
    {"line_ali_hz", "阿里杭州直联"},
    {"line_ali_sz", "阿里深圳直联"},
    {"line_ali_bj", "阿里北京直联"},
    {"line_ali_hk", "阿里HK直联"},
    {"line_tencent_sz", "腾讯深圳直联"},
    {"line_tencent_bj", "腾讯北京直联"},
    {"line_tencent_hk", "腾讯HK直联"},
    {"line_us_line0", "美国专线-阿里HK回国直联"},
    {"line_us_line1", "美国专线-腾讯HK回国直联"},
    {"line_us_line2", "美国专线-阿里杭州回国直联"},
    {"line_us_line3", "美国专线-腾讯深圳回国直联"},
};

// Pings fall in base to base + spread - 1, so hk gives 60..99 and us 150..179. `spread` is used as
// a divisor and must not be 0.
struct RegionRow {
  std::string_view region;
  std::uint32_t base;
  std::uint32_t spread;
  std::string_view icon;
};

constexpr RegionRow kRegions[] = {
    {"hk", 60, 40, "icon_hk"},
    {"us", 150, 30, "icon_us"},
    {"jp", 40, 20, "icon_jp"},
    {"sg", 55, 25, "icon_sg"},
};
// Stands apart from kRegions so that the lookup cannot return it by name; it serves missing and
// unlisted regions with 30..59.
constexpr RegionRow kOtherRegion = {"", 30, 30, "icon_china"};

const RegionRow& region_row(std::string_view region) {
  for (const auto& row : kRegions) {
    if (row.region == region) return row;
  }
  return kOtherRegion;
}

std::string_view quality_for(std::uint32_t ping_ms) {
  // The upper bounds are exclusive: 49 is in the first class, 50 in the second and 100 in the
  // third.
  if (ping_ms < 50) return "优秀";
  if (ping_ms < 100) return "良好";
  return "一般";
}

std::string text_or_empty(const json::Value& entry, std::string_view key) {
  const std::string* s = json::get_string(entry, key);
  return s ? *s : std::string();
}

// Full Unicode lower-case mapping (root locale, so no language special cases).
std::string unicode_lower(std::string_view s) {
  // Lower-casing may change the byte length, so the result is a new string whose offsets need not
  // match the input.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Unsigned arithmetic wraps modulo 2^32, so a key hashes alike on every run. "ab" gives 97 * 167 +
// 98 = 16297; in region hk, 16297 % 40 is 17 and the ping 77. Changing the multiplier would
// reorder the lists users see.
std::uint32_t line_key_hash(std::string_view key) {
  std::uint32_t h = 0;
  for (unsigned char b : key) h = h * 167u + b;
  return h;
}

std::string localized_line_name(std::string_view key) {
  for (const auto& n : kLineNames) {
    if (n.key == key) return std::string(n.name);
  }
  return std::string(key);
}

Result<std::vector<Line>> lines_from_app_config(const json::Value& doc) {
  const json::Value* citys = json::get_member(doc, "citys");
  if (!citys || !citys->is_array()) return fail(kNoCitysArray);

  std::vector<Line> lines;
  for (const auto& entry : *citys) {
    const std::string* key = json::get_string(entry, "name");
    // Entries without a usable name are skipped and do not fail the list; an entry that is not an
    // object ends here too, as get_string returns nullptr.
    if (!key || key->empty()) continue;
    Line line;
    line.key = *key;
    line.name = localized_line_name(*key);
    line.region = text_or_empty(entry, "region");
    line.city = text_or_empty(entry, "city");
    const RegionRow& row = region_row(line.region);
    line.synthetic_ping_ms = row.base + line_key_hash(*key) % row.spread;
    line.icon = std::string(row.icon);
    line.quality = std::string(quality_for(line.synthetic_ping_ms));
    const bool* free = json::get_bool(entry, "free");
    // Only a JSON true counts; a missing member or one of another type reads as false.
    line.free = free && *free;
    lines.push_back(std::move(line));
  }
  // The key breaks ties, so the order does not depend on the document's order. Entries with equal
  // keys and pings keep their document order.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    if (a.synthetic_ping_ms != b.synthetic_ping_ms) return a.synthetic_ping_ms < b.synthetic_ping_ms;
    return a.key < b.key;  // std::string compares bytes as unsigned
  });
  return lines;
}

std::vector<Line> filter_lines(const std::vector<Line>& lines, std::string_view query) {
  std::string_view trimmed = text::trim(query);
  // A blank query returns the full list.
  if (trimmed.empty()) return lines;
  const std::string needle = unicode_lower(trimmed);
  std::vector<Line> out;
  for (const auto& line : lines) {
    // Only the display name is searched, not the key, and both sides are lowered the same way.
    if (unicode_lower(line.name).find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::optional<json::Value> read_lines_cache(const std::string& data_dir) {
  auto bytes = fs::read_file(fs::join(data_dir, kLinesFile));
  if (!bytes) return std::nullopt;
  auto doc = json::parse_strict(*bytes);
  // A missing, unreadable or malformed cache gives the same nullopt, so the caller cannot tell
  // these cases apart.
  if (!doc) return std::nullopt;
  return std::move(doc).value();
}

Status write_lines_cache(const std::string& data_dir, const json::Value& doc) {
  return fs::write_atomic(fs::join(data_dir, kLinesFile), json::write_pretty(doc));
}

}  // namespace tvx::domain

namespace tvx::client {

json::Value line_record(const domain::Line& line) {
  // Value sorts its keys, so the order of the assignments below does not affect the written
  // record.
  json::Value r = json::Value::object();
  r["key"] = line.key;
  r["name"] = line.name;
  r["region"] = line.region;
  r["city"] = line.city;
  r["icon"] = line.icon;
  r["synthetic_ping_ms"] = line.synthetic_ping_ms;
  r["quality"] = line.quality;
  r["free"] = line.free;
  // lines_from_app_config does not set this field, so lines built there carry the default of Line.
  r["ping_is_measured"] = line.ping_is_measured;
  return r;
}

}  // namespace tvx::client
