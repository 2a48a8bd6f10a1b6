// The captcha rules on their own: challenge expiry, judging the page's report
// and spending an accepted result once.
#include <gtest/gtest.h>

#include <limits>

#include "captcha/challenge.h"

namespace tvx::captcha {
namespace {

// Milliseconds. With the lifetime of 120000, the challenge of these tests expires at 125000.
constexpr std::uint64_t kOpenedAt = 5000;

PendingChallenge pending() { return open_challenge("id-1", 86, "13800138000", "2090001", kOpenedAt); }

// Dereferences the parse result unchecked, so the texts in the tables must be valid JSON.
json::Value report(const char* text) { return *json::parse_strict(text); }

TEST(CaptchaChallenge, ExpiresAfterItsLifetimeCappedAtTheLargestValue) {
  PendingChallenge c = pending();
  EXPECT_EQ(c.challenge_id, "id-1");
  EXPECT_EQ(c.phone, "13800138000");
  EXPECT_EQ(c.app_id, "2090001");
  EXPECT_EQ(c.country_code, 86);
  EXPECT_EQ(c.expires_at_ms, kOpenedAt + 120000);

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The sum would be one past the largest value and wrap to 0, making a new challenge look long
  // expired, so it stops at the maximum. The next line reaches the maximum exactly, and the last
  // stays one below it without a cap.
  EXPECT_EQ(open_challenge("x", 1, "1", "1", kMax - 119999).expires_at_ms, kMax);
  EXPECT_EQ(open_challenge("x", 1, "1", "1", kMax - 120000).expires_at_ms, kMax);
  EXPECT_EQ(open_challenge("x", 1, "1", "1", kMax - 120001).expires_at_ms, kMax - 1);
}

// Outcome as one word, with the rejection reason.
std::string describe(const CallbackOutcome& o) {
  // Whatever is none of the four tested alternatives is called accepted, so a new kind of outcome
  // needs its own branch here or the tables would take it for a success.
  if (std::holds_alternative<Waiting>(o)) return "waiting";
  if (std::holds_alternative<Cancelled>(o)) return "cancelled";
  if (std::holds_alternative<Expired>(o)) return "expired";
  if (auto* r = std::get_if<Rejected>(&o)) return "rejected:" + r->reason;
  return "accepted";
}

// Only the text "timeout" passes through as an error reason; other values, and a missing one,
// become "page". An unknown or wrongly typed report is "message", and a success with an unusable
// field is "provider". The type is matched with its case, so "Ready" is refused.
TEST(CaptchaCallback, JudgesEveryKindOfReport) {
  // The last live millisecond, 124999, and the first late one, 125000: a challenge has already
  // expired when the clock equals expires_at_ms.
  const std::uint64_t live = kOpenedAt + 119999;
  const std::uint64_t late = kOpenedAt + 120000;
  struct Case {
    const char* message;
    std::int32_t country_code;
    const char* phone;
    std::uint64_t now;
    const char* want;
  } cases[] = {
      {R"({"type":"ready"})", 86, "13800138000", live, "waiting"},
      {R"({"type":"cancel"})", 86, "13800138000", live, "cancelled"},
      {R"({"type":"error","reason":"timeout"})", 86, "13800138000", live, "rejected:timeout"},
      {R"({"type":"error","reason":"network"})", 86, "13800138000", live, "rejected:page"},
      {R"({"type":"error","reason":{"x":"timeout"}})", 86, "13800138000", live, "rejected:page"},
      {R"({"type":"error"})", 86, "13800138000", live, "rejected:page"},
      {R"({"type":"done"})", 86, "13800138000", live, "rejected:message"},
      {R"({"type":"Ready"})", 86, "13800138000", live, "rejected:message"},
      {R"({"type":1})", 86, "13800138000", live, "rejected:message"},
      {R"({})", 86, "13800138000", live, "rejected:message"},
      {R"(null)", 86, "13800138000", live, "rejected:message"},
      {R"("success")", 86, "13800138000", live, "rejected:message"},
      // The phone check comes first, then expiry, whatever the report says.
      {R"({"type":"ready"})", 1, "13800138000", live, "rejected:phone"},
      {R"({"type":"ready"})", 86, "13800138001", late, "rejected:phone"},
      {R"({"type":"ready"})", 86, "13800138000", late, "expired"},
      {R"({"type":"cancel"})", 86, "13800138000", late + 1, "expired"},
      // "success" needs the integer 0, a real ticket and a randstr.
      {R"({"type":"success","errorCode":0,"ticket":"t","randstr":"r"})", 86, "13800138000", live, "accepted"},
      {R"({"type":"success","errorCode":0.0,"ticket":"t","randstr":"r"})", 86, "13800138000", live,
       "rejected:provider"},
      {R"({"type":"success","errorCode":"0","ticket":"t","randstr":"r"})", 86, "13800138000", live,
       "rejected:provider"},
      {R"({"type":"success","ticket":"t","randstr":"r"})", 86, "13800138000", live, "rejected:provider"},
      {R"({"type":"success","errorCode":1,"ticket":"t","randstr":"r"})", 86, "13800138000", live,
       "rejected:provider"},
      {R"({"type":"success","errorCode":0,"ticket":"trerror_1001","randstr":"r"})", 86, "13800138000", live,
       "rejected:provider"},
      {R"({"type":"success","errorCode":0,"ticket":" \t\n","randstr":"r"})", 86, "13800138000", live,
       "rejected:provider"},
      {R"({"type":"success","errorCode":0,"ticket":"t","randstr":"\u3000"})", 86, "13800138000", live,
       "rejected:provider"},
      {R"({"type":"success","errorCode":0,"ticket":7,"randstr":"r"})", 86, "13800138000", live,
       "rejected:provider"},
      {R"({"type":"success","errorCode":0,"ticket":"t"})", 86, "13800138000", live, "rejected:provider"},
  };
  // The cases can share one challenge because it is const: judging a report does not use it up.
  // Only the accepted record is spent, in take_ticket.
  const PendingChallenge c = pending();
  for (const Case& k : cases) {
    EXPECT_EQ(describe(accept_callback(c, report(k.message), k.country_code, k.phone, k.now)), k.want)
        << k.message << " at " << k.now;
  }
}

TEST(CaptchaCallback, AcceptedRecordCarriesTheChallengeAndTrimmedTicket) {
  auto outcome = accept_callback(
      pending(), report(R"({"type":"success","errorCode":0,"ticket":" t0\u00a0","randstr":"\tr1 "})"), 86,
      "13800138000", kOpenedAt);
  auto* accepted = std::get_if<Accepted>(&outcome);
  ASSERT_NE(accepted, nullptr);
  // The record repeats the challenge's id, phone, country code, app id and expiry because
  // take_ticket later compares the caller's values with these.
  const AcceptedCaptcha& a = accepted->record;
  EXPECT_EQ(a.challenge_id, "id-1");
  EXPECT_EQ(a.phone, "13800138000");
  EXPECT_EQ(a.app_id, "2090001");
  EXPECT_EQ(a.country_code, 86);
  EXPECT_EQ(a.expires_at_ms, kOpenedAt + 120000);
  EXPECT_EQ(a.ticket, "t0");
  EXPECT_EQ(a.randstr, "r1");
}

// Gives the ticket tests a valid record by the normal path. If the report were refused, std::get
// would throw, and the tests using this would fail there rather than on a misleading comparison.
AcceptedCaptcha accepted_record() {
  auto outcome = accept_callback(pending(), report(R"({"type":"success","errorCode":0,"ticket":"t","randstr":"r"})"),
                                 86, "13800138000", kOpenedAt);
  return std::get<Accepted>(outcome).record;
}

// A wrong challenge id, country code or phone is reported as "phone" and leaves the record in
// place, so a corrected request can still use it. A wrong app id or an expired record empties the
// slot, and so does success.
TEST(CaptchaTicket, IsTakenOnceAndOnlyByItsOwnChallenge) {
  const std::uint64_t live = kOpenedAt + 119999;
  struct Case {
    const char* challenge_id;
    std::int32_t country_code;
    const char* phone;
    const char* app_id;
    std::uint64_t now;
    const char* want;  // "ticket", "expired" or the rejection reason
    bool kept;         // the record is still in the slot afterwards
  } cases[] = {
      {"id-1", 86, "13800138000", "2090001", live, "ticket", false},
      {"id-2", 86, "13800138000", "2090001", live, "phone", true},
      {"id-1", 852, "13800138000", "2090001", live, "phone", true},
      {"id-1", 86, "13800138009", "2090001", live, "phone", true},
      {"id-1", 86, "13800138000", "2090002", live, "app_id", false},
      {"id-1", 86, "13800138000", "2090001", kOpenedAt + 120000, "expired", false},
      // A mismatch is reported before expiry, so a late mistyped phone keeps the record.
      {"id-1", 86, "1", "2090001", kOpenedAt + 120000, "phone", true},
  };
  for (const Case& k : cases) {
    // A fresh record for each case, since take_ticket may empty the slot it is given.
    std::optional<AcceptedCaptcha> slot = accepted_record();
    auto got = take_ticket(slot, k.challenge_id, k.country_code, k.phone, k.app_id, k.now);
    // The expired flag is read before the reason, so an expired result shows as "expired" whatever
    // its reason says.
    std::string word = got ? "ticket" : got.error().expired ? "expired" : got.error().reason;
    EXPECT_EQ(word, k.want) << k.challenge_id << " " << k.phone << " " << k.app_id << " " << k.now;
    EXPECT_EQ(slot.has_value(), k.kept) << k.want;
    if (got) {
      EXPECT_EQ(got->ticket, "t");
      EXPECT_EQ(got->randstr, "r");
    }
  }
}

TEST(CaptchaTicket, EmptySlotAndSecondUseAreMissing) {
  std::optional<AcceptedCaptcha> slot = accepted_record();
  // The first use has to succeed, or the second would prove nothing about spending the record.
  ASSERT_TRUE(take_ticket(slot, "id-1", 86, "13800138000", "2090001", kOpenedAt));
  auto again = take_ticket(slot, "id-1", 86, "13800138000", "2090001", kOpenedAt);
  ASSERT_FALSE(again);
  // An empty slot is not reported as expired: the caller can tell "never had one or already used"
  // from "too late".
  EXPECT_FALSE(again.error().expired);
  EXPECT_EQ(again.error().reason, "missing");
}

}  // namespace
}  // namespace tvx::captcha
