#pragma once
// Text helpers whose error texts are part of the system's messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tvx::text {

// Error texts of integer parsing.
inline constexpr const char* kIntEmpty = "cannot parse integer from empty string";
inline constexpr const char* kIntInvalid = "invalid digit found in string";
inline constexpr const char* kIntTooLarge = "number too large to fit in target type";
inline constexpr const char* kIntTooSmall = "number too small to fit in target type";

// The first UTF-8 error of `bytes`, as "invalid utf-8 sequence of N bytes from
// index I" or "incomplete utf-8 byte sequence from index I"; nullopt when valid.
std::optional<std::string> utf8_error(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

// Decimal integer parsing: an optional leading '+' (and '-' for signed types),
// then one or more ASCII digits and nothing else. No white space is allowed.
Result<std::uint64_t> parse_u64(std::string_view s);
Result<std::uint32_t> parse_u32(std::string_view s);
Result<std::uint16_t> parse_u16(std::string_view s);
Result<std::int64_t> parse_i64(std::string_view s);
Result<std::int32_t> parse_i32(std::string_view s);
// Unsigned parsing in another radix (2..36), e.g. 16 for chunk sizes.
Result<std::uint64_t> parse_u64_radix(std::string_view s, unsigned radix);

// Unicode white space trimming of UTF-8 text (the White_Space property).
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
// The non-empty pieces of UTF-8 text between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view s);

// "<description> (os error N)" for an errno value.
std::string os_error(int err);
// The same for the current errno.
std::string last_os_error();

std::string to_hex(std::string_view bytes);
// Lower- or upper-case hex of even length; nullopt otherwise.
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace tvx::text
