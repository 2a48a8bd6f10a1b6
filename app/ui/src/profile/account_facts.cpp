/*
 * Reads the loosely typed session object into facts with defaults, then derives the membership
 * state, the expiry line and the masked contact texts. A value that is missing or of the wrong
 * type leaves its default in place, so the membership functions need no JSON checks of their own;
 * the two masking functions read the session directly. The caller passes the time in, and
 * expiry_line() takes its verdict from membership_state(), so line and state agree for the same
 * time.
 */
#include "profile/account_facts.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>
#include <vector>

#include "texts/texts.h"

namespace tvx::ui {
namespace {

const std::string* text_member(const json::Value& obj, const char* key) {
  return obj.is_object() ? json::get_string(obj, key) : nullptr;
}

// Whole UTF-8 characters, so the masking never cuts one in half.
std::vector<std::string> characters(const std::string& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE4 shifted right by 4 is 0xE, so 3 bytes. A stray or
    // invalid byte counts as one character, which keeps the loop moving.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off at the end of the text is taken as short as it is.
    if (i + n > s.size()) n = s.size() - i;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

AccountFacts AccountFacts::from(const json::Value& session) {
  AccountFacts f;
  if (!session.is_object()) return f;
  if (const auto* t = text_member(session, "login_type_name")) f.title = *t;
  if (const auto* u = text_member(session, "uid"); u && !u->empty()) f.uid = *u;
  if (const auto* v = json::get_member(session, "vip_type"); v && v->is_number_integer()) {
    if (auto i = json::as_i64(*v)) f.vip_type = *i;
    else f.vip_type = INT64_MAX;  // an unsigned level beyond the signed range is still a paid one
  }
  if (const auto* n = text_member(session, "vip_type_name")) f.vip_type_name = *n;
  if (const auto* e = json::get_member(session, "expire_time"); e && e->is_number()) {
    double t = e->get<double>();
    // An end of 0 means no end date here; kept as a time, it would read as expired since 1970.
    if (std::isfinite(t) && t > 0) f.expire_time = t;
  }
  if (const bool* b = json::get_bool(session, "is_expire")) f.is_expire = *b;
  return f;
}

MembershipState membership_state(const AccountFacts& facts, WallTime now) {
  // Expiry is settled before the level, so level 2 with a past end is expired, not a member.
  if (facts.is_expire) return MembershipState::expired;
  if (facts.expire_time) {
    double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
    if (*facts.expire_time <= now_s) return MembershipState::expired;
  }
  return facts.vip_type >= 1 ? MembershipState::member : MembershipState::free;
}

const char* membership_symbol(MembershipState s) {
  switch (s) {
    case MembershipState::expired:
      return "exclamationmark.circle.fill";
    case MembershipState::member:
      return "crown.fill";
    case MembershipState::free:
      break;
  }
  return "crown";
}

std::optional<ExpiryLine> expiry_line(const AccountFacts& facts, WallTime now) {
  // Taken from the level because the expired state no longer tells a lapsed membership (level 1
  // and up) from lapsed free benefits (level 0).
  bool paid = facts.vip_type >= 1;
  if (membership_state(facts, now) == MembershipState::expired)
    return ExpiryLine{tr(paid ? "会员已过期" : "加速权益已到期"), ExpiryLine::Tone::danger};
  if (facts.expire_time) {
    auto ms = static_cast<qint64>(std::llround(*facts.expire_time * 1000.0));
    // A numeric date with the short time of day, in the reader's locale.
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(ms);
    const QLocale locale = display_locale();
    QString date = locale.toString(at.date(), QLocale::ShortFormat) + QLatin1Char(' ') + short_time_text(at.time(), locale);
    return ExpiryLine{tr_format("到期于 %@", date), ExpiryLine::Tone::secondary};
  }
  if (paid) return ExpiryLine{tr("到期时间待同步"), ExpiryLine::Tone::secondary};
  return std::nullopt;
}

std::optional<std::string> masked_phone(const json::Value& session) {
  const auto* phone = text_member(session, "phone");
  if (!phone || phone->empty()) return std::nullopt;
  auto chars = characters(*phone);
  // With four characters or fewer, the visible tail would be the whole number.
  if (chars.size() < 5) return std::string("已绑定");
  std::string prefix;
  if (const auto* cc = text_member(session, "country_code"); cc && !cc->empty()) prefix = "+" + *cc + " ";
  std::string tail;
  // "12345678901" with country code "86" becomes "+86 •••• 8901".
  for (std::size_t i = chars.size() - 4; i < chars.size(); ++i) tail += chars[i];
  return prefix + "\u2022\u2022\u2022\u2022 " + tail;
}

std::optional<std::string> masked_email(const json::Value& session) {
  const auto* email = text_member(session, "email");
  if (!email || email->empty()) return std::nullopt;
  std::vector<std::string> pieces{""};
  for (char c : *email) {
    if (c == '@') pieces.emplace_back();
    else pieces.back() += c;
  }
  // Needs exactly one "@" with text on both sides: "a@b" gives two pieces, "a@b@c" three. The
  // domain stays readable, and the four bullets do not show the name's length.
  if (pieces.size() == 2 && !pieces[0].empty() && !pieces[1].empty()) return "\u2022\u2022\u2022\u2022@" + pieces[1];
  return std::string("已绑定");
}

}  // namespace tvx::ui
