#pragma once
// The one state object behind a core handle, and the commands it runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "captcha/challenge.h"
#include "client/endpoint.h"
#include "client/error.h"
#include "client/state.h"
#include "common/json.h"
#include "domain/lines.h"
#include "domain/prices.h"
#include "http/transport.h"
#include "proto/wire.h"
#include "tunnel_profile/profile.h"

namespace tvx::client {

struct ClientConfiguration {
  // The system's temporary directory joined with "tolvex-mac-kelm".
  static std::string default_data_dir();

  std::string data_dir = default_data_dir();
  std::string app_version = "1.0.0";
  std::string os_version = "macOS";
  std::string language = "zh-Hans";

  // Each key counts only when its value is a text (empty included); anything
  // else, and a document that is not an object, gives the default.
  static ClientConfiguration from_json(const json::Value& doc);
};

struct StoreAccount {
  std::uint64_t uid = 0;
  std::string environment;
};

struct StoreWindow {
  std::uint64_t uid = 0;
  std::uint64_t until = 0;  // seconds since the Unix epoch
};

// The clocks a Client reads, injectable so expiry and membership can be tested
// without waiting.
struct Clock {
  // Must not go backwards; captcha times are measured on it.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Milliseconds since the Unix epoch (negative before it).
  std::function<std::int64_t()> wall_ms;

  static Clock system();
};

// Where a Client's requests go: the service's RPC endpoint and its web host.
struct Transports {
  std::shared_ptr<const http::Transport> api;
  std::shared_ptr<const http::Transport> web;

  // The HTTPS transports of the build's hosts: the only ones the C ABI uses.
  static Transports production();
};

class Client {
 public:
  // The C ABI passes only the configuration; tests hand in clocks and
  // transports through the C++ API.
  static Result<Client> open_with_advanced_network(ClientConfiguration config, Clock clock = Clock::system(),
                                                   Transports transports = Transports::production());

  // One command in, one reply text out ({"data","error","ok"}, keys ascending).
  std::string invoke(std::string_view request);
  CoreResult<json::Value> dispatch(std::string_view request);

  // The state document; reads the wall clock, changes nothing.
  json::Value snapshot() const;

  CoreResult<void> select_line(const std::string& key);
  CoreResult<void> save_session();
  CoreResult<json::Value> logout_local();
  void clear_captcha_state();

  // Sign-in and account: signin.cpp.
  CoreResult<json::Value> login_sms(const json::Value& request);
  CoreResult<json::Value> anonymous_sign_in();
  CoreResult<void> refresh_status();
  CoreResult<json::Value> delete_account();
  // "SECRET_LEAK" when "session.json" contains the password.
  CoreResult<void> check_session_secret(const std::optional<std::string>& password) const;

  // SMS code and captcha: sms.cpp.
  CoreResult<json::Value> request_sms(const json::Value& request);
  CoreResult<json::Value> captcha_callback(const json::Value& request);

  CoreResult<json::Value> refresh_lines();

  // One service call to the API host (see client/rpc_call.h). `request` is
  // taken over; nothing in the client changes.
  CoreResult<proto::Bytes> call_rpc(std::string_view method, proto::Bytes request, bool needs_session) const;

  // Payment orders through the outside gateway (client/payment.h); none of
  // them changes the client.
  CoreResult<json::Value> alipay_plans();
  CoreResult<json::Value> create_alipay_order(const json::Value& request);
  CoreResult<json::Value> alipay_order_paid(const json::Value& request);

  // Store purchases (client/store.h).
  CoreResult<json::Value> prepare_store_account(const json::Value& request);
  CoreResult<json::Value> verify_store_transaction(const json::Value& request);

  // Prepares the tunnel profile the app installs (connect.cpp); starts nothing.
  CoreResult<json::Value> connect(const json::Value& request);
  // The error connect gives for a failed access-server call; the connection
  // state goes back to "disconnected".
  CoreError map_access_error(CoreError error);
  CoreResult<tunnel::TunnelProfile> build_tunnel_profile(EndpointSettings settings) const;

  // The system tunnel's reports; a "seq" below the newest applied one leaves
  // everything as it is. Neither fails.
  json::Value apply_system_status(const json::Value& request);
  json::Value report_tunnel_failure(const json::Value& request);

  // {"loginDevInfo","loginToken","loginUid"} for the account whose profile the
  // last connect prepared, while consents, session and membership hold and
  // the tunnel is not yet activated; nothing otherwise, without a reason.
  std::optional<json::Value> tunnel_login_options(std::uint64_t uid) const;

  // Whole milliseconds since the Client was made, on the monotonic clock.
  std::uint64_t now_ms() const;
  // Whole seconds since the Unix epoch; 0 before it.
  std::uint64_t wall_seconds() const;

  const domain::Line* selected_line() const;

  ClientConfiguration config;
  UiState ui;
  std::optional<StoredSession> session;
  std::vector<domain::Line> lines;
  std::vector<domain::PricePlan> vip_plans;
  std::vector<domain::PricePlan> svip_plans;
  std::string vpn_status = "disconnected";
  std::vector<std::string> access_servers;
  std::string device_id;
  std::string install_id;
  tunnel::TunnelState tunnel;
  std::optional<std::string> captcha_app_id;
  std::optional<captcha::PendingChallenge> pending_captcha;
  std::optional<captcha::AcceptedCaptcha> accepted_captcha;
  std::optional<StoreAccount> store_account;
  std::optional<StoreWindow> store_window;
  std::optional<std::int32_t> system_status;
  bool connected = false;
  std::optional<std::uint64_t> connected_since_ms;
  std::uint64_t last_event_seq = 0;
  std::optional<json::Value> blocker;
  std::chrono::steady_clock::time_point started_at;
  Clock clock;
  Transports transports;

 private:
  Client() = default;
};

// Membership source chosen for the state document: the account or a store
// window of the same uid, whichever ends later (the account on a tie).
struct Membership {
  const char* source = nullptr;  // "account", "store" or none
  std::uint64_t expire_time = 0;
};
Membership choose_membership(const std::optional<StoredSession>& session, const std::optional<StoreWindow>& window,
                             std::uint64_t now);

// Standard base64 with "=" padding.
std::string encode_base64(proto::Bytes bytes);

}  // namespace tvx::client
