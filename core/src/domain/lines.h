#pragma once
// Lines (server locations) from the app-config document, their synthetic
// latency and display names, the line filter and the "lines.json" cache.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tvx::domain {

struct Line {
  std::string key;     // the entry's "name" in the app-config document
  std::string name;    // display name: localized_line_name(key)
  std::string region;  // as given, or empty
  std::string city;    // as given, or empty
  std::string icon;    // "icon_hk", "icon_us", "icon_jp", "icon_sg" or "icon_china"
  std::uint32_t synthetic_ping_ms = 0;
  std::string quality;  // "优秀", "良好" or "一般"
  bool free = false;
  bool ping_is_measured = false;  // never set here; carried unchanged by copies

  bool operator==(const Line&) const = default;
};

inline constexpr const char* kLinesFile = "lines.json";
inline constexpr const char* kNoCitysArray = "app config has no citys array";

// h = h * 167 + byte over the key's bytes, wrapping modulo 2^32.
std::uint32_t line_key_hash(std::string_view key);

// The Chinese display name of a known line key; any other key unchanged.
std::string localized_line_name(std::string_view key);

// The "citys" entries with a non-empty text "name", sorted stably by latency,
// then key. Fails with kNoCitysArray when `doc` is not an object with a
// "citys" array. The list may be empty; the caller decides what that means.
Result<std::vector<Line>> lines_from_app_config(const json::Value& doc);

// Copies of the lines whose display name contains the trimmed query, both
// lower-cased with the full Unicode mapping; a blank query keeps every line.
std::vector<Line> filter_lines(const std::vector<Line>& lines, std::string_view query);

// The cached app-config document of `data_dir`; nullopt when the file is
// missing, unreadable, not UTF-8 or not JSON.
std::optional<json::Value> read_lines_cache(const std::string& data_dir);

// Replaces "lines.json" in `data_dir` atomically with `doc`, pretty-printed with
// keys in ascending byte order. The error is the system's error text.
Status write_lines_cache(const std::string& data_dir, const json::Value& doc);

}  // namespace tvx::domain

namespace tvx::client {

// The LineRecord object of a line: "key", "name", "region", "city", "icon",
// "quality" texts, "synthetic_ping_ms" integer, "free" and "ping_is_measured".
json::Value line_record(const domain::Line& line);

}  // namespace tvx::client
