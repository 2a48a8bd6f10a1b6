#pragma once
// Standard base64 (RFC 4648 alphabet, '=' padding).

#include <optional>
#include <string>
#include <string_view>

namespace tvx::base64 {

std::string encode(std::string_view bytes);

// Strict: length a multiple of 4, canonical padding, unused trailing bits zero,
// no white space or other characters. nullopt on any violation.
std::optional<std::string> decode(std::string_view text);

}  // namespace tvx::base64
