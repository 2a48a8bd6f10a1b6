#pragma once
// The captcha state a Client keeps between "request_sms" and "captcha_callback".

#include <cstdint>
#include <string>

namespace tvx::captcha {

// The challenge handed to the app and not yet answered.
struct PendingChallenge {
  std::string challenge_id;
  std::string phone;
  std::string app_id;
  std::uint64_t expires_at_ms = 0;
  std::int32_t country_code = 0;
};

// A passed captcha not yet spent on an SMS request; expires with its challenge.
struct AcceptedCaptcha {
  std::string challenge_id;
  std::string phone;
  std::string app_id;
  std::uint64_t expires_at_ms = 0;
  std::int32_t country_code = 0;
  std::string ticket;
  std::string randstr;
};

}  // namespace tvx::captcha
