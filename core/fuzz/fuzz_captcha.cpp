// The captcha page's report is outside input: whatever it says, only a usable
// ticket is ever accepted, and it is spent at most once.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "captcha/challenge.h"
#include "common/text.h"

// Opens a challenge at time 0, feeds it the input as the page's message, then checks an accepted
// record and spends it. Input that is not strict JSON, or is not accepted, ends the run without
// complaint. The input size is the clock for both accepting and taking, so an accepted record
// cannot expire in between.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tvx;
  auto message = json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  const captcha::PendingChallenge pending = captcha::open_challenge("c", 86, "13800138000", "2090001", 0);
  auto outcome = captcha::accept_callback(pending, *message, 86, "13800138000", size);
  auto* accepted = std::get_if<captcha::Accepted>(&outcome);
  if (accepted == nullptr) return 0;

  const captcha::AcceptedCaptcha& a = accepted->record;
  bool usable = !a.ticket.empty() && !a.ticket.starts_with("trerror_") && !a.randstr.empty() &&
                text::trim(a.ticket) == a.ticket && text::trim(a.randstr) == a.randstr &&
                a.expires_at_ms == pending.expires_at_ms && a.challenge_id == "c";
  if (!usable) std::abort();

  std::optional<captcha::AcceptedCaptcha> slot = a;
  if (!captcha::take_ticket(slot, "c", 86, "13800138000", "2090001", size)) std::abort();
  // The first take must have emptied the slot, and the same request must then fail.
  if (slot || captcha::take_ticket(slot, "c", 86, "13800138000", "2090001", size)) std::abort();
  return 0;
}
