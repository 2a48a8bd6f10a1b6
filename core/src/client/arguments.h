#pragma once
// Readers of the phone-number arguments that the sign-in and SMS commands share.

#include <cstdint>
#include <string>

#include "common/json.h"

namespace tvx::client {

// "country_code" as a JSON integer within signed 32 bits; 0 for anything else
// (missing, text, 86.0, out of range).
std::int32_t read_country_code(const json::Value& request);

// The text member `key`, or the empty text when it is missing or not a text.
std::string read_text(const json::Value& request, const char* key);

// At least `min_len` bytes, every one an ASCII digit.
bool is_digits(const std::string& s, std::size_t min_len);

}  // namespace tvx::client
