/*
 * Carries one captcha from opening to use: open_challenge fixes the phone, app id and deadline,
 * accept_callback turns a page message into an outcome, and take_ticket hands the ticket out. The
 * deadline is copied into the accepted record, so a late answer does not extend it. The functions
 * keep no state of their own: the caller holds the pending challenge and the slot, and passes in
 * the time.
 */
#include "captcha/challenge.h"

#include <limits>

#include "common/text.h"

namespace tvx::captcha {

PendingChallenge open_challenge(std::string challenge_id, std::int32_t country_code, std::string phone,
                                std::string app_id, std::uint64_t now_ms) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  PendingChallenge c;
  c.challenge_id = std::move(challenge_id);
  c.phone = std::move(phone);
  c.app_id = std::move(app_id);
  // Compared by subtraction so that the sum cannot wrap; a wrapped deadline would already lie in
  // the past. Near the top of the range the deadline stays at the maximum.
  c.expires_at_ms = now_ms > kMax - kChallengeLifetimeMs ? kMax : now_ms + kChallengeLifetimeMs;
  c.country_code = country_code;
  return c;
}

namespace {

std::string trimmed_member(const json::Value& message, std::string_view key) {
  const std::string* s = json::get_string(message, key);
  return s ? std::string(text::trim(*s)) : std::string();
}

// Only a JSON integer 0 counts; 0.0 and "0" are not the provider's success.
bool error_code_is_zero(const json::Value& message) {
  const json::Value* code = json::get_member(message, "errorCode");
  if (code == nullptr || !code->is_number_integer()) return false;
  auto v = json::as_i64(*code);
  return v && *v == 0;
}

}  // namespace

CallbackOutcome accept_callback(const PendingChallenge& pending, const json::Value& message,
                                std::int32_t country_code, std::string_view phone, std::uint64_t now_ms) {
  if (country_code != pending.country_code || phone != pending.phone) return Rejected{"phone"};
  // The deadline itself already counts as expired. This comes before the message is read, so even
  // a late "cancel" gives Expired.
  if (now_ms >= pending.expires_at_ms) return Expired{};

  const std::string* type = json::get_string(message, "type");
  if (type == nullptr) return Rejected{"message"};
  if (*type == "ready") return Waiting{};
  if (*type == "cancel") return Cancelled{};
  if (*type == "error") {
    const std::string* reason = json::get_string(message, "reason");
    return Rejected{reason && *reason == "timeout" ? "timeout" : "page"};
  }
  if (*type != "success") return Rejected{"message"};

  std::string ticket = trimmed_member(message, "ticket");
  std::string randstr = trimmed_member(message, "randstr");
  // A ticket starting "trerror_" is the provider's stand-in after its own failure.
  bool usable = error_code_is_zero(message) && !ticket.empty() && !ticket.starts_with("trerror_") && !randstr.empty();
  if (!usable) return Rejected{"provider"};

  AcceptedCaptcha record;
  record.challenge_id = pending.challenge_id;
  record.phone = pending.phone;
  record.app_id = pending.app_id;
  record.expires_at_ms = pending.expires_at_ms;
  record.country_code = pending.country_code;
  record.ticket = std::move(ticket);
  record.randstr = std::move(randstr);
  return Accepted{std::move(record)};
}

Result<Ticket, TicketFailure> take_ticket(std::optional<AcceptedCaptcha>& slot, std::string_view challenge_id,
                                          std::int32_t country_code, std::string_view phone,
                                          std::string_view app_id, std::uint64_t now_ms) {
  if (!slot) return fail(TicketFailure{false, "missing"});
  // A mismatch here leaves the slot filled, so the matching request can still take the ticket;
  // every exit after this one empties it.
  if (challenge_id != slot->challenge_id || country_code != slot->country_code || phone != slot->phone) {
    return fail(TicketFailure{false, "phone"});
  }
  if (app_id != slot->app_id) {
    slot.reset();
    return fail(TicketFailure{false, "app_id"});
  }
  if (now_ms < slot->expires_at_ms) {
    // The strings are moved out first, because reset destroys the record that holds them.
    Ticket t{std::move(slot->ticket), std::move(slot->randstr)};
    slot.reset();
    return t;
  }
  // Reached once the time is at or past the deadline; only this failure sets the flag to true.
  slot.reset();
  return fail(TicketFailure{true, {}});
}

}  // namespace tvx::captcha
