/*
 * Reads request members leniently: a missing or mistyped value becomes 0 or empty text, so callers
 * check the value and not an error.
 */
#include "client/arguments.h"

#include <algorithm>
#include <limits>

namespace tvx::client {

std::int32_t read_country_code(const json::Value& request) {
  const json::Value* v = json::get_member(request, "country_code");
  if (v == nullptr) return 0;
  auto n = json::as_i64(*v);
  // The range is checked in 64 bits because the cast below would silently change a larger number.
  if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(*n);
}

std::string read_text(const json::Value& request, const char* key) {
  const std::string* s = json::get_string(request, key);
  return s ? *s : std::string();
}

bool is_digits(const std::string& s, std::size_t min_len) {
  return s.size() >= min_len && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace tvx::client
