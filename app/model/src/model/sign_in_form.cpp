/*
 * Checks the sign-in fields as plain text, where signing in needs all that asking for a code
 * needs.
 */
#include "model/sign_in_form.h"

#include "common/text.h"

namespace tvx::app {
namespace {

// True for an empty string, so callers check the length themselves.
bool all_ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::int32_t> parse_calling_code(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto code = text::parse_i32(text);
  if (!code) return std::nullopt;
  return *code;
}

bool can_request_sms(std::string_view country_code, std::string_view phone_number) {
  auto code = parse_calling_code(country_code);
  // Zero and negative codes do parse, so "-86" is turned away here and not in parse_calling_code.
  if (!code || *code <= 0) return false;
  if (phone_number.empty() || !text::parse_u64(phone_number)) return false;
  // The number parse lets a sign through; the phone must be digits only.
  return phone_number.size() >= 6 && all_ascii_digits(phone_number);
}

bool can_sign_in(std::string_view country_code, std::string_view phone_number, std::string_view sms_code) {
  return can_request_sms(country_code, phone_number) && sms_code.size() >= 4 && all_ascii_digits(sms_code);
}

}  // namespace tvx::app
