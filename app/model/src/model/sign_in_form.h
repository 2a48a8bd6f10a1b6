// The sign-in form's input rules: what may be sent to ask for a code and to
// sign in with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tvx::app {

// A calling code as the request carries it: optional sign, digits, 32 bits.
std::optional<std::int32_t> parse_calling_code(std::string_view text);
// A positive calling code and a phone number of at least six ASCII digits
// that fits 64 bits.
bool can_request_sms(std::string_view country_code, std::string_view phone_number);
// The above, and an SMS code of at least four ASCII digits.
bool can_sign_in(std::string_view country_code, std::string_view phone_number, std::string_view sms_code);

}  // namespace tvx::app
