// A line of the core's list as the app shows it, with the region it is drawn
// under, and the search of the lines page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tvx::app {

struct LineRegion {
  struct Mark {
    enum class Kind { image, flag, globe };
    Kind kind = Kind::globe;
    // image: the bundle image's name; flag: the emoji; globe: empty.
    std::string text;
    static Mark image(std::string name) { return {Kind::image, std::move(name)}; }
    static Mark flag(std::string emoji) { return {Kind::flag, std::move(emoji)}; }
    static Mark globe() { return {Kind::globe, {}}; }
    bool operator==(const Mark&) const = default;
  };

  // Two upper-case ASCII letters, or empty.
  std::string code;
  std::string name;
  Mark mark;

  // Never fails: anything unusable is the unknown region under a globe.
  static LineRegion from_code(std::string_view text);
  bool operator==(const LineRegion&) const = default;
};

struct SpeedLine {
  std::string id;
  std::string name;
  LineRegion region;
  std::string quality;
  std::optional<std::int64_t> latency;
  bool measured = false;
  bool free = false;

  // nullopt when the object has no usable "key".
  static std::optional<SpeedLine> from_json(const json::Value& line);
  bool operator==(const SpeedLine&) const = default;
};

// The regional-indicator pair of a two-letter code.
std::string flag_emoji(std::string_view code);

// The language region names are given in (a BCP 47 tag; "zh-Hans" unless set).
// Set it once, before the first line is read.
void set_region_name_locale(std::string tag);

// The "lines" of a state document; one element that is not an object spoils
// the whole list, lines without a key are dropped.
std::vector<SpeedLine> lines_of_document(const json::Value& document);

// The lines whose name or region name contains the query (ignoring case and
// diacritics) or whose region code is the query; all of them for a blank query.
std::vector<SpeedLine> filter_lines(const std::vector<SpeedLine>& lines, std::string_view query);

}  // namespace tvx::app
