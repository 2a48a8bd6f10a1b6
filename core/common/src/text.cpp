#include "common/text.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace tvx::text {

namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

std::string invalid_seq(std::size_t len, std::size_t index) {
  return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(index);
}
std::string incomplete_seq(std::size_t index) {
  return "incomplete utf-8 byte sequence from index " + std::to_string(index);
}

template <class U>
Result<U> parse_unsigned(std::string_view s, unsigned radix) {
  if (s.empty()) return fail(kIntEmpty);
  if (s.size() == 1 && (s[0] == '+' || s[0] == '-')) return fail(kIntInvalid);
  if (s[0] == '+') s.remove_prefix(1);
  U value = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A') + 10;
    else return fail(kIntInvalid);
    if (d >= radix) return fail(kIntInvalid);
    if (overflow) continue;  // keep scanning: a later bad digit still says "invalid digit"
    if (value > (std::numeric_limits<U>::max() - d) / radix) overflow = true;
    else value = static_cast<U>(value * radix + d);
  }
  if (overflow) return fail(kIntTooLarge);
  return value;
}

template <class S>
Result<S> parse_signed(std::string_view s) {
  if (s.empty()) return fail(kIntEmpty);
  if (s.size() == 1 && (s[0] == '+' || s[0] == '-')) return fail(kIntInvalid);
  bool negative = false;
  if (s[0] == '+') s.remove_prefix(1);
  else if (s[0] == '-') { negative = true; s.remove_prefix(1); }
  using U = std::make_unsigned_t<S>;
  const U limit = negative ? static_cast<U>(std::numeric_limits<S>::max()) + 1u
                           : static_cast<U>(std::numeric_limits<S>::max());
  U value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(kIntInvalid);
    if (overflow) continue;
    unsigned d = static_cast<unsigned>(c - '0');
    if (value > (limit - d) / 10u) overflow = true;
    else value = static_cast<U>(value * 10u + d);
  }
  if (overflow) return fail(negative ? kIntTooSmall : kIntTooLarge);
  if (negative) return static_cast<S>(0 - value);
  return static_cast<S>(value);
}

template <class Narrow>
Result<Narrow> narrow_u64(Result<std::uint64_t> r) {
  if (!r) return fail(std::move(r).error());
  if (*r > std::numeric_limits<Narrow>::max()) return fail(kIntTooLarge);
  return static_cast<Narrow>(*r);
}

std::size_t lead_width(unsigned char b0) {
  return b0 < 0x80 ? 1 : b0 < 0xC0 ? 0 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : b0 < 0xF8 ? 4 : 0;
}

char32_t decode(std::string_view s, std::size_t start, std::size_t len) {
  auto b0 = static_cast<unsigned char>(s[start]);
  char32_t cp;
  if (len == 1) cp = b0;
  else if (len == 2) cp = (b0 & 0x1Fu) << 6;
  else if (len == 3) cp = (b0 & 0x0Fu) << 12;
  else cp = (b0 & 0x07u) << 18;
  for (std::size_t i = 1; i < len; ++i) {
    cp |= static_cast<char32_t>(static_cast<unsigned char>(s[start + i]) & 0x3Fu) << (6 * (len - 1 - i));
  }
  return cp;
}

// Decodes the code point ending at `end` (exclusive); returns its start. A
// malformed sequence reads as one U+FFFD byte, so callers never run past it.
std::size_t prev_char(std::string_view s, std::size_t end, char32_t& cp) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) --start;
  std::size_t len = end - start;
  if (lead_width(static_cast<unsigned char>(s[start])) != len) {
    cp = 0xFFFD;
    return end - 1;
  }
  cp = decode(s, start, len);
  return start;
}

std::size_t next_char(std::string_view s, std::size_t pos, char32_t& cp) {
  std::size_t len = lead_width(static_cast<unsigned char>(s[pos]));
  bool ok = len != 0 && pos + len <= s.size();
  for (std::size_t i = 1; ok && i < len; ++i) ok = is_cont(static_cast<unsigned char>(s[pos + i]));
  if (!ok) {
    cp = 0xFFFD;
    return pos + 1;
  }
  cp = decode(s, pos, len);
  return pos + len;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) { ++i; continue; }
    std::size_t width = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (width == 0) return invalid_seq(1, i);
    if (i + 1 >= n) return incomplete_seq(i);
    const unsigned char b1 = p[i + 1];
    bool second_ok;
    if (width == 2) second_ok = is_cont(b1);
    else if (width == 3) {
      if (b == 0xE0) second_ok = b1 >= 0xA0 && b1 <= 0xBF;
      else if (b == 0xED) second_ok = b1 >= 0x80 && b1 <= 0x9F;
      else second_ok = is_cont(b1);
    } else {
      if (b == 0xF0) second_ok = b1 >= 0x90 && b1 <= 0xBF;
      else if (b == 0xF4) second_ok = b1 >= 0x80 && b1 <= 0x8F;
      else second_ok = is_cont(b1);
    }
    if (!second_ok) return invalid_seq(1, i);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return incomplete_seq(i);
      if (!is_cont(p[i + k])) return invalid_seq(k, i);
    }
    i += width;
  }
  return std::nullopt;
}

Result<std::uint64_t> parse_u64(std::string_view s) { return parse_unsigned<std::uint64_t>(s, 10); }
Result<std::uint64_t> parse_u64_radix(std::string_view s, unsigned radix) { return parse_unsigned<std::uint64_t>(s, radix); }
Result<std::uint32_t> parse_u32(std::string_view s) { return narrow_u64<std::uint32_t>(parse_unsigned<std::uint64_t>(s, 10)); }
Result<std::uint16_t> parse_u16(std::string_view s) { return narrow_u64<std::uint16_t>(parse_unsigned<std::uint64_t>(s, 10)); }
Result<std::int64_t> parse_i64(std::string_view s) { return parse_signed<std::int64_t>(s); }
Result<std::int32_t> parse_i32(std::string_view s) { return parse_signed<std::int32_t>(s); }

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t next = next_char(s, begin, cp);
    if (!is_white_space(cp)) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    char32_t cp;
    std::size_t start = prev_char(s, end, cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    char32_t cp;
    std::size_t next = next_char(s, pos, cp);
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos = next;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string os_error(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::string last_os_error() { return os_error(errno); }

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace tvx::text
