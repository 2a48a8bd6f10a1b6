// The state document: built afresh from the Client for nearly every reply.
#include "client/client.h"
#include "domain/vpn_action.h"

namespace tvx::client {

namespace {

// Shared by nothing but session_summary. A type outside 1 to 3, including the 0 of a default
// StoredSession, gets the fallback label rather than an error.
const char* login_type_name(std::int32_t t) {
  switch (t) {
    case 1: return "手机登录";
    case 2: return "邮箱登录";
    case 3: return "匿名用户";
    default: return "未知";
  }
}

const char* vip_type_name(std::int32_t t) {
  switch (t) {
    case 1: return "普通会员";
    case 2: return "独享会员";
    default: return "免费用户";
  }
}

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

// Never the token itself: only whether one is held.
json::Value session_summary(const StoredSession& s) {
  // The uid goes out as decimal text, the form store_uid expects back in a request. Text also
  // keeps all 64 bits for readers that hold JSON numbers as doubles.
  return json::Value::object({
      {"uid", std::to_string(s.uid)},
      {"login_type", s.login_type},
      {"login_type_name", login_type_name(s.login_type)},
      {"is_expire", s.is_expire},
      {"expire_time", s.expire_time},
      {"vip_type", s.vip_type},
      {"vip_type_name", vip_type_name(s.vip_type)},
      {"has_token", !s.token.empty()},
      {"email", optional_text(s.email)},
      {"country_code", optional_text(s.country_code)},
      {"phone", optional_text(s.phone)},
  });
}

json::Value plan_records(const std::vector<domain::PricePlan>& plans) {
  json::Value out = json::Value::array();
  for (const auto& p : plans) out.push_back(plan_record(p));
  return out;
}

}  // namespace

// Picks the later of the two entitlements that still run. With now 900, an account end of 1000 and
// a window end of 1500 give store until 1500; equal ends go to the account. Both tests are strict,
// so an end equal to now has already lapsed.
Membership choose_membership(const std::optional<StoredSession>& session, const std::optional<StoreWindow>& window,
                             std::uint64_t now) {
  if (!session) return {};
  bool account = !session->is_expire && session->expire_time > now;
  // A window counts for its own uid only, so one left from another account gives this session
  // nothing.
  bool store = window && window->uid == session->uid && window->until > now;
  if (store && (!account || window->until > session->expire_time)) return {"store", window->until};
  if (account) return {"account", session->expire_time};
  return {};
}

json::Value Client::snapshot() const {
  json::Value doc = json::Value::object();
  doc["session"] = session ? session_summary(*session) : json::Value(nullptr);

  // One result feeds all three members below, so they cannot disagree; a null source means no
  // membership.
  Membership m = choose_membership(session, store_window, wall_seconds());
  doc["membership"] = json::Value::object({
      {"active", m.source != nullptr},
      {"source", m.source ? json::Value(m.source) : json::Value(nullptr)},
      {"expire_time", m.source ? json::Value(m.expire_time) : json::Value(nullptr)},
  });

  // Reports consent to the current version, not the raw flag: privacy_agreed with version 0 comes
  // out false.
  doc["privacy_agreed"] = ui.consent_given();
  doc["agreed"] = ui.vpn_notice_accepted;

  // The start time is shown only while connected, so a leftover value cannot appear beside another
  // status.
  doc["vpn"] = json::Value::object({
      {"status", vpn_status},
      {"primary_action", std::string(domain::vpn_action(vpn_status))},
      {"connected", connected},
      {"connected_since_ms",
       connected && connected_since_ms ? json::Value(*connected_since_ms) : json::Value(nullptr)},
      {"blocker", blocker ? *blocker : json::Value(nullptr)},
      {"provider", tunnel.profile ? tunnel::provider_configuration(*tunnel.profile) : json::Value(nullptr)},
  });

  const domain::Line* selected = selected_line();
  doc["selected_line"] = selected ? line_record(*selected) : json::Value(nullptr);

  json::Value records = json::Value::array();
  for (const auto& line : lines) records.push_back(line_record(line));
  doc["lines"] = std::move(records);

  doc["prices"] = json::Value::object({{"vip", plan_records(vip_plans)}, {"svip", plan_records(svip_plans)}});
  return doc;
}

}  // namespace tvx::client
