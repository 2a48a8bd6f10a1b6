// Command dispatch: the op table, the consent gate and the commands that only
// touch local state.
#include <algorithm>
#include <array>

#include "client/client.h"

namespace tvx::client {

namespace {

using Handler = CoreResult<json::Value> (*)(Client&, const json::Value& request);

// run is a plain function pointer, so a table entry must be a free function or a lambda without
// captures. The client arrives as an argument.
struct Op {
  std::string_view name;
  Handler run;
};

// Ops that run before the privacy terms are agreed to. The gate checks this
// list, not the table, so no name (known or not) gets past it without consent.
constexpr std::array<std::string_view, 7> kWithoutConsent = {
    "snapshot", "bootstrap", "disconnect", "logout_local", "agree_privacy", "apply_system_status",
    "report_tunnel_failure",
};

CoreResult<json::Value> op_snapshot(Client& c, const json::Value&) { return c.snapshot(); }

CoreResult<json::Value> op_disconnect(Client& c, const json::Value& req) {
  // seq only moves the newest sequence number forward; the disconnect itself happens either way.
  // With last_event_seq at 7, a seq of 9 raises it to 9, while 5 or a missing seq leaves it at 7.
  if (const json::Value* seq = json::get_member(req, "seq")) {
    if (auto n = json::as_u64(*seq); n && *n >= c.last_event_seq) c.last_event_seq = *n;
  }
  c.connected = false;
  // Lies outside the range 2 to 5 that logout_local() treats as busy, so a sign-out after this
  // also resets vpn_status.
  c.system_status = 1;
  c.connected_since_ms.reset();
  c.tunnel.status = tunnel::TunnelStatus::disconnected;
  // The text is taken from the tunnel state just set, so vpn_status and the tunnel record cannot
  // disagree about the wording.
  c.vpn_status = c.tunnel.status_json()["status"].get<std::string>();
  c.blocker.reset();
  return c.snapshot();
}

CoreResult<json::Value> op_logout_local(Client& c, const json::Value&) { return c.logout_local(); }

CoreResult<json::Value> op_select_line(Client& c, const json::Value& req) {
  const std::string* key = json::get_string(req, "key");
  // A missing or non-text key is looked up as empty text, which normally ends in UNKNOWN_LINE and
  // leaves the selection as it was.
  if (auto r = c.select_line(key ? *key : std::string()); !r) return fail(std::move(r).error());
  return c.snapshot();
}

CoreResult<json::Value> op_filter_lines(Client& c, const json::Value& req) {
  const std::string* query = json::get_string(req, "query");
  json::Value out = json::Value::array();
  // A missing query is passed on as empty text. The reply is a bare array of line records, not the
  // state document that most other local commands return.
  for (const auto& line : domain::filter_lines(c.lines, query ? std::string_view(*query) : std::string_view())) {
    out.push_back(line_record(line));
  }
  return out;
}

CoreResult<json::Value> op_agree_notice(Client& c, const json::Value& req) {
  const bool* agreed = json::get_bool(req, "agreed");
  // A missing or non-boolean answer is an error and not a refusal, so a malformed request cannot
  // change the stored choice.
  if (agreed == nullptr) return fail_with("VPN_NOTICE_INVALID", "请先确认是否同意启动 VPN。");
  // The change is made on a copy, so a failed save of an agreement leaves the live state without
  // it.
  UiState next = c.ui;
  next.vpn_notice_accepted = *agreed;
  // A refusal stands even if it cannot be saved; an agreement only once saved.
  if (!*agreed) c.ui.vpn_notice_accepted = false;
  if (auto saved = save_ui_state(c.config.data_dir, next); !saved) return fail(std::move(saved).error());
  c.ui = std::move(next);
  return c.snapshot();
}

// The two answers save in opposite order. Agreement is written to disk first and reaches memory
// only if that worked; withdrawal changes memory first, so a failed save returns an error but the
// consent is already gone for this run.
CoreResult<json::Value> op_agree_privacy(Client& c, const json::Value& req) {
  const bool* agreed = json::get_bool(req, "agreed");
  if (agreed == nullptr) return fail_with("PRIVACY_CONSENT_INVALID", "请明确选择是否同意服务条款和隐私政策。");
  UiState next = c.ui;
  next.privacy_agreed = *agreed;
  if (*agreed) {
    // The version is stored with the flag, so the record shows which consent text was agreed to;
    // withdrawal puts it back to 0.
    next.privacy_consent_version = kPrivacyConsentVersion;
    if (auto saved = save_ui_state(c.config.data_dir, next); !saved) return fail(std::move(saved).error());
    c.ui = std::move(next);
  } else {
    // Withdrawal takes effect at once, saved or not, and drops what consent allowed.
    next.privacy_consent_version = 0;
    // The VPN notice falls with the privacy consent, so connect() answers NEED_NOTICE until the
    // notice is accepted again, even after a new privacy agreement.
    next.vpn_notice_accepted = false;
    c.ui = next;
    // The session is not touched here; signing out remains a separate command. Only store data and
    // captcha state are dropped.
    c.store_account.reset();
    c.store_window.reset();
    c.clear_captcha_state();
    if (auto saved = save_ui_state(c.config.data_dir, c.ui); !saved) return fail(std::move(saved).error());
  }
  return c.snapshot();
}

CoreResult<json::Value> op_set_no_auto_route(Client& c, const json::Value& req) {
  const bool* value = json::get_bool(req, "value");
  // Anything but a JSON true, a missing value included, turns the option off; there is no error
  // for a malformed value, unlike in the two consent commands.
  c.ui.no_auto_route = value != nullptr && *value;
  if (auto saved = save_ui_state(c.config.data_dir, c.ui); !saved) return fail(std::move(saved).error());
  return c.snapshot();
}

CoreResult<json::Value> op_refresh_status(Client& c, const json::Value&) {
  if (auto r = c.refresh_status(); !r) return fail(std::move(r).error());
  return c.snapshot();
}

// Commands of the network side (sign-in, connect, tunnel reports, lines refresh,
// payments) join this table as they are built.
constexpr Op kOps[] = {
    {"snapshot", op_snapshot},
    {"bootstrap", op_snapshot},
    {"disconnect", op_disconnect},
    {"logout_local", op_logout_local},
    {"agree_privacy", op_agree_privacy},
    {"select_line", op_select_line},
    {"filter_lines", op_filter_lines},
    {"agree_notice", op_agree_notice},
    {"set_no_auto_route", op_set_no_auto_route},
    {"login_sms", [](Client& c, const json::Value& r) { return c.login_sms(r); }},
    {"request_sms", [](Client& c, const json::Value& r) { return c.request_sms(r); }},
    {"captcha_callback", [](Client& c, const json::Value& r) { return c.captcha_callback(r); }},
    {"anonymous_sign_in", [](Client& c, const json::Value&) { return c.anonymous_sign_in(); }},
    {"delete_account", [](Client& c, const json::Value&) { return c.delete_account(); }},
    {"refresh_status", op_refresh_status},
    {"refresh_lines", [](Client& c, const json::Value&) { return c.refresh_lines(); }},
    {"connect", [](Client& c, const json::Value& r) { return c.connect(r); }},
    {"apply_system_status",
     [](Client& c, const json::Value& r) -> CoreResult<json::Value> { return c.apply_system_status(r); }},
    {"report_tunnel_failure",
     [](Client& c, const json::Value& r) -> CoreResult<json::Value> { return c.report_tunnel_failure(r); }},
    {"alipay_plans", [](Client& c, const json::Value&) { return c.alipay_plans(); }},
    {"create_alipay_order", [](Client& c, const json::Value& r) { return c.create_alipay_order(r); }},
    {"alipay_order_paid", [](Client& c, const json::Value& r) { return c.alipay_order_paid(r); }},
    {"prepare_store_account", [](Client& c, const json::Value& r) { return c.prepare_store_account(r); }},
    {"verify_store_transaction", [](Client& c, const json::Value& r) { return c.verify_store_transaction(r); }},
};

}  // namespace

// Runs in a fixed order: parse, pick the op, check consent, then search the table. Since the gate
// comes before the search, an unknown op without consent gives NEED_PRIVACY_CONSENT, and
// UNKNOWN_OP appears only once consent is given.
CoreResult<json::Value> Client::dispatch(std::string_view request) {
  auto parsed = json::parse_strict(request);
  if (!parsed) return fail_with("BAD_JSON", std::move(parsed).error());
  const json::Value& req = *parsed;

  const std::string* op_text = json::get_string(req, "op");
  // A request without a text "op" is read as "snapshot", so an empty object simply returns the
  // state and needs no consent.
  std::string_view op = op_text ? std::string_view(*op_text) : std::string_view("snapshot");

  // Names are compared exactly, with case. A new op is behind the gate by default and must be
  // added to kWithoutConsent as well as to kOps if it has to work before consent.
  bool consent_free = std::find(kWithoutConsent.begin(), kWithoutConsent.end(), op) != kWithoutConsent.end();
  if (!ui.consent_given() && !consent_free) {
    return fail_with("NEED_PRIVACY_CONSENT", "请先阅读并同意服务条款和隐私政策。");
  }

  for (const Op& entry : kOps) {
    // The first match wins, so a second entry with the same name would never run.
    if (entry.name == op) return entry.run(*this, req);
  }
  return fail_with("UNKNOWN_OP", "未知操作 " + std::string(op));
}

// Wraps the result of dispatch() into reply text and turns a returned error into a normal reply.
// It takes no lock itself; the C ABI holds the handle's mutex around it.
std::string Client::invoke(std::string_view request) {
  auto result = dispatch(request);
  json::Value reply = json::Value::object();
  if (result) {
    reply["ok"] = true;
    // On success "data" is whatever the handler returned, which need not be the state:
    // filter_lines puts its array here.
    reply["data"] = std::move(*result);
  } else {
    reply["ok"] = false;
    reply["error"] = result.error().to_json();
    // A failed command may still have changed the client, as a withdrawal whose save failed does.
    // The current state therefore goes out with the error, and the app can redraw without a second
    // request.
    reply["data"] = snapshot();
  }
  return json::write_compact(reply);
}

}  // namespace tvx::client
