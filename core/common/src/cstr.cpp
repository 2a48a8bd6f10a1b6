#include "common/cstr.h"

#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace tvx::cstr {

Result<std::string_view> c_str_to_text(const char* s) {
  if (s == nullptr) return fail("null string");
  std::string_view view(s, std::strlen(s));
  if (!text::is_utf8(view)) return fail("string is not utf-8");
  return view;
}

char* text_to_c_string(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) std::abort();
  std::size_t n = 0;
  for (char c : text) {
    if (c != '\0') out[n++] = c;
  }
  out[n] = '\0';
  return out;
}

}  // namespace tvx::cstr
