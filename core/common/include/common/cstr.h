#pragma once
// Conversions between C strings at an ABI boundary and text.

#include <string>
#include <string_view>

#include "common/result.h"

namespace tvx::cstr {

// Reads a NUL-terminated argument in place: "null string" for NULL,
// "string is not utf-8" when the bytes before the NUL are not UTF-8.
Result<std::string_view> c_str_to_text(const char* s);

// Hands `text` to the caller as a malloc'd C string (NUL bytes removed), to be
// released with free(). Never NULL unless memory is exhausted, which aborts.
char* text_to_c_string(std::string_view text);

}  // namespace tvx::cstr
