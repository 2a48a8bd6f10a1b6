/*
 * Checks how a session's JSON becomes account facts, and how those facts become a membership
 * state, an expiry line and a symbol. The current time is passed in as kNow, so no expiry result
 * depends on the machine's clock. The masking tests pass their JSON straight to masked_phone and
 * masked_email without building facts first. Most tests are tables of cases, with a trace naming
 * the row that failed.
 */
#include <gtest/gtest.h>

#include <QLocale>

#include <chrono>
#include <string>

#include "profile/account_facts.h"

namespace tvx::ui {
namespace {

using std::chrono::seconds;
const WallTime kNow{seconds(2'000'000'000)};

// Values are not converted between types: the string "2" gives vip_type 0 rather than 2, and the
// number 1 does not make is_expire true. The uid has the right type but is empty, which counts as
// having none. The second document holds well-typed values, to show that the defaults come from
// the bad input alone.
TEST(AccountFacts, ValuesOfTheWrongTypeFallBackToTheirDefaults) {
  auto f = AccountFacts::from(json::Value{{"login_type_name", 3},
                                          {"uid", ""},
                                          {"vip_type", "2"},
                                          {"vip_type_name", nullptr},
                                          {"expire_time", "2030"},
                                          {"is_expire", 1}});
  EXPECT_EQ(f.title, "已登录");
  EXPECT_FALSE(f.uid);
  EXPECT_EQ(f.vip_type, 0);
  EXPECT_EQ(f.vip_type_name, "免费用户");
  EXPECT_FALSE(f.expire_time);
  EXPECT_FALSE(f.is_expire);

  auto g = AccountFacts::from(json::Value{{"login_type_name", "手机登录"},
                                          {"uid", "1001"},
                                          {"vip_type", 2},
                                          {"vip_type_name", "独享会员"},
                                          {"expire_time", 2'100'000'000},
                                          {"is_expire", false}});
  EXPECT_EQ(g.title, "手机登录");
  EXPECT_EQ(g.uid, "1001");
  EXPECT_EQ(g.vip_type, 2);
  EXPECT_EQ(g.vip_type_name, "独享会员");
  EXPECT_EQ(g.expire_time, 2'100'000'000.0);
}

TEST(AccountFacts, MembershipStateAndExpiryLine) {
  struct Case {
    const char* name;
    json::Value session;
    MembershipState state;
    std::optional<std::string> line;  // prefix of the text
    // Not compared when line is nullopt, because the loop moves on before reaching it.
    ExpiryLine::Tone tone;
  };
  // The same instant as kNow, so the two must change together. It is a double so that a row can
  // hold a fractional end such as 1999999999.5.
  const double now = 2'000'000'000;
  // The rows fix the order of the rules: is_expire wins over a future end, then an end at or
  // before now means expired, and only then does vip_type choose between member and free. With now
  // at 2000000000, an end of 2000086400 is a day ahead and keeps the member state. Ends of 0 or
  // below count as absent, not as long past.
  const Case cases[] = {
      {"marked expired with a future end", {{"is_expire", true}, {"vip_type", 1}, {"expire_time", now + 9999}},
       MembershipState::expired, "会员已过期", ExpiryLine::Tone::danger},
      {"end equal to now counts as expired", {{"vip_type", 1}, {"expire_time", now}}, MembershipState::expired,
       "会员已过期", ExpiryLine::Tone::danger},
      {"free account past its end", {{"vip_type", 0}, {"expire_time", now - 1}}, MembershipState::expired,
       "加速权益已到期", ExpiryLine::Tone::danger},
      {"member with a future end", {{"vip_type", 2}, {"expire_time", now + 86400}}, MembershipState::member,
       "到期于 ", ExpiryLine::Tone::secondary},
      {"free account with a future end", {{"vip_type", 0}, {"expire_time", now + 86400}}, MembershipState::free,
       "到期于 ", ExpiryLine::Tone::secondary},
      {"member without an end date", {{"vip_type", 1}}, MembershipState::member, "到期时间待同步",
       ExpiryLine::Tone::secondary},
      {"an end of 0 is no end date", {{"vip_type", 1}, {"expire_time", 0}}, MembershipState::member,
       "到期时间待同步", ExpiryLine::Tone::secondary},
      {"a negative end is no end date", {{"vip_type", 1}, {"expire_time", -5}}, MembershipState::member,
       "到期时间待同步", ExpiryLine::Tone::secondary},
      {"free without an end date", {{"vip_type", 0}}, MembershipState::free, std::nullopt,
       ExpiryLine::Tone::secondary},
      {"a fractional end still counts", {{"vip_type", 1}, {"expire_time", now - 0.5}}, MembershipState::expired,
       "会员已过期", ExpiryLine::Tone::danger},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = AccountFacts::from(c.session);
    EXPECT_EQ(membership_state(f, kNow), c.state);
    auto line = expiry_line(f, kNow);
    // A mismatch ends the test here, so past the next line both optionals hold a value and can be
    // dereferenced.
    ASSERT_EQ(line.has_value(), c.line.has_value());
    if (!line) continue;
    EXPECT_TRUE(line->text.startsWith(QString::fromStdString(*c.line))) << line->text.toStdString();
    EXPECT_EQ(line->tone, c.tone);
  }
}

TEST(AccountFacts, EndDateIsWrittenOutByTheLocale) {
  // The date's form follows the default locale, so it is pinned to one that writes month/day/year.
  // The end below is 20 May 2033, 05:33 UTC, which is 19 or 20 May everywhere and so starts with
  // 5/.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // Some day in May 2033 in every time zone.
  auto f = AccountFacts::from(json::Value{{"vip_type", 1}, {"expire_time", 2'000'000'000 + 50 * 3600}});
  auto line = expiry_line(f, kNow);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->text.startsWith(QStringLiteral("到期于 5/"))) << line->text.toStdString();
  EXPECT_TRUE(line->text.contains(QStringLiteral("/33"))) << line->text.toStdString();
  // A leftover placeholder would mean the date was never put into the text.
  EXPECT_FALSE(line->text.contains(QStringLiteral("%@")));
  // The default locale is shared by the whole process, so later tests must not inherit the US one.
  QLocale::setDefault(QLocale::c());
}

TEST(AccountFacts, SymbolPerState) {
  EXPECT_STREQ(membership_symbol(MembershipState::expired), "exclamationmark.circle.fill");
  EXPECT_STREQ(membership_symbol(MembershipState::member), "crown.fill");
  EXPECT_STREQ(membership_symbol(MembershipState::free), "crown");
}

TEST(AccountFacts, MaskedPhone) {
  struct Case {
    json::Value session;
    std::optional<std::string> shown;
  };
  // The last four characters are shown only when there are more than four: "12345" gives 2345,
  // while for "1234" they would be the whole number. Characters are counted, not bytes, as the
  // Chinese row shows. A country code that is empty or not a string only drops the prefix, but a
  // phone that is not a string gives no text at all.
  const Case cases[] = {
      {{{"phone", "12345678"}, {"country_code", "86"}}, "+86 •••• 5678"},
      {{{"phone", "12345678"}}, "•••• 5678"},
      {{{"phone", "12345678"}, {"country_code", ""}}, "•••• 5678"},
      {{{"phone", "12345678"}, {"country_code", 86}}, "•••• 5678"},
      {{{"phone", "12345"}, {"country_code", "1"}}, "+1 •••• 2345"},
      {{{"phone", "1234"}, {"country_code", "86"}}, "已绑定"},
      {{{"phone", "一二三四五六"}}, "•••• 三四五六"},
      {{{"phone", ""}}, std::nullopt},
      {{{"phone", 12345678}}, std::nullopt},
      {{{"phone", nullptr}}, std::nullopt},
      {json::Value::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session.dump());
    EXPECT_EQ(masked_phone(c.session), c.shown);
  }
}

TEST(AccountFacts, MaskedEmail) {
  struct Case {
    json::Value email;
    std::optional<std::string> shown;
  };
  // The domain is shown only with exactly one @ and text on both sides of it. Any other non-empty
  // string says just that an address is bound, without repeating any of it. The two letters of
  // "me" become four dots, so the mask does not give away the length.
  const Case cases[] = {
      {"me@example.com", "••••@example.com"},
      {"example.com", "已绑定"},
      {"a@b@c", "已绑定"},
      {"@example.com", "已绑定"},
      {"me@", "已绑定"},
      {"@", "已绑定"},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {7, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email.dump());
    EXPECT_EQ(masked_email(json::Value{{"email", c.email}}), c.shown);
  }
}

}  // namespace
}  // namespace tvx::ui
