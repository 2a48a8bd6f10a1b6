// What the account card reads from the state document's "session" object,
// each value taken only when present and of its type, and the decisions the
// card draws from it.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace tvx::ui {

struct AccountFacts {
  std::string title = "已登录";       // "login_type_name", a key of the default table
  std::optional<std::string> uid;     // only when a non-empty text
  std::int64_t vip_type = 0;
  std::string vip_type_name = "免费用户";
  std::optional<double> expire_time;  // seconds since 1970, only when above 0
  bool is_expire = false;

  static AccountFacts from(const json::Value& session);
};

enum class MembershipState { expired, member, free };

using WallTime = std::chrono::system_clock::time_point;

// Expired when marked so or when the end is not later than `now`; else a
// member from level 1 up; else free.
MembershipState membership_state(const AccountFacts& facts, WallTime now);
// "exclamationmark.circle.fill", "crown.fill", "crown".
const char* membership_symbol(MembershipState s);

struct ExpiryLine {
  enum class Tone { danger, secondary };
  QString text;  // already localised
  Tone tone = Tone::secondary;
};
// The line under the membership card's title, or nothing.
std::optional<ExpiryLine> expiry_line(const AccountFacts& facts, WallTime now);

// The contact values as shown: nothing when the session has none.
std::optional<std::string> masked_phone(const json::Value& session);
std::optional<std::string> masked_email(const json::Value& session);

}  // namespace tvx::ui
