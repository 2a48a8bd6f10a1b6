#pragma once
// The captcha state a Client keeps between "request_sms" and "captcha_callback",
// and the rules that move it. Times are milliseconds on the Client's monotonic
// clock; nothing here is ever stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json.h"
#include "common/result.h"

namespace tvx::captcha {

// How long a challenge, and the captcha result it leads to, stays usable.
inline constexpr std::uint64_t kChallengeLifetimeMs = 120000;

// The page the app shows and the script it loads from the provider's host.
inline constexpr std::string_view kPage = "tencent_captcha.html";
inline constexpr std::string_view kScriptPath = "/TJCaptcha.js";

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

// What the page's report means for the pending challenge.
struct Waiting {};
struct Accepted {
  AcceptedCaptcha record;
};
struct Cancelled {};
struct Expired {};
struct Rejected {
  std::string reason;  // "phone", "page", "timeout", "message" or "provider"
};
using CallbackOutcome = std::variant<Waiting, Accepted, Cancelled, Expired, Rejected>;

// Why no ticket could be taken; the reason stays inside the core.
struct TicketFailure {
  bool expired = false;
  std::string reason;  // when not expired: "missing", "phone" or "app_id"
};

struct Ticket {
  std::string ticket;
  std::string randstr;
};

PendingChallenge open_challenge(std::string challenge_id, std::int32_t country_code, std::string phone,
                                std::string app_id, std::uint64_t now_ms);

// Judges the page's report; the pending challenge is left as it is.
CallbackOutcome accept_callback(const PendingChallenge& pending, const json::Value& message,
                                std::int32_t country_code, std::string_view phone, std::uint64_t now_ms);

// Takes the accepted result out of `slot` when it matches and is still live.
// A mismatch of challenge, country code or phone leaves it there (the user may
// have mistyped); a changed app id or expiry drops it.
Result<Ticket, TicketFailure> take_ticket(std::optional<AcceptedCaptcha>& slot, std::string_view challenge_id,
                                          std::int32_t country_code, std::string_view phone,
                                          std::string_view app_id, std::uint64_t now_ms);

}  // namespace tvx::captcha
