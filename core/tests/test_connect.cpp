// "connect" against the service stand-in: the gates before the service call,
// the access-server reply in all its shapes, the stored profile and file, and
// the tunnel login that a successful connect makes available.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "client/client.h"
#include "support/protoc.h"
#include "support/local_core.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "tvx_client.h"

namespace tvx::client {
namespace {

using testing::TempDir;

constexpr std::uint64_t kUid = 700042;
constexpr const char* kToken = "session-token-1";
// Documentation addresses: written into the profile, never contacted.
constexpr const char* kServer = "192.0.2.10:4433";

// These are the only lines the client knows in these tests. A connect sends the city of the
// selected one to the service, so the expected request and provider values below depend on this
// text.
const char* kAppConfig = R"({"citys": [
  {"name": "hk-01", "region": "hk", "city": "香港"},
  {"name": "jp-02", "region": "jp", "city": "东京"}
]})";

// Starting from an explicit array makes an empty list come out as [] and not as null. The helper
// also serves for plain string arrays such as secretAccounts.
json::Value servers(std::initializer_list<const char*> list) {
  json::Value out = json::Value::array();
  for (const char* s : list) out.push_back(s);
  return out;
}

// A membership that ends at a fixed time, so every status refresh writes the same session file.
constexpr std::uint64_t kExpires = 4'000'000'000;

json::Value scenario(json::Value list, json::Value access = json::Value::object(),
                     json::Value status_profile = json::Value::object()) {
  // emplace does not overwrite, so a profile that brings its own expiretime keeps it:
  // {"expiretime": 1} stays 1, while an empty profile gets kExpires.
  status_profile.emplace("expiretime", kExpires);
  json::Value status = json::Value::object({{"reply", json::Value::object({{"profile", status_profile}})}});
  return json::Value::object({
      {"access_servers", std::move(list)},
      {"methods", json::Value::object({{"account.GetAccessServer", std::move(access)},
                                       {"account.GetUserStatus", std::move(status)}})},
  });
}

proto::Bytes from_hex(const std::string& hex) {
  proto::Bytes out;
  // Each pair of digits becomes one byte and an odd last digit is ignored, so "0a1" gives just 0a.
  // Testing i + 1 < size, and not i < size - 1, keeps an empty string from wrapping the unsigned
  // size.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The stand-in on a loopback port, reached through a recording transport.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override { open(support::Listen::loopback); }

  void open(support::Listen where) {
    tmp_.write("lines.json", kAppConfig);
    ClientConfiguration cfg;
    cfg.data_dir = tmp_.path();
    cfg.app_version = "3.2.0";
    cfg.os_version = "Debian 12";
    auto c = where == support::Listen::loopback
                 ? Client::open_with_advanced_network(
                       cfg, Clock::system(),
                       testing::recorded(std::make_shared<testing::RecordingTransport>(testing::to_loopback_stand_in)))
                 : Client::open_with_advanced_network(cfg);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
    Client& cl = *client_;
    cl.ui.privacy_agreed = true;
    cl.ui.privacy_consent_version = kPrivacyConsentVersion;
    cl.ui.vpn_notice_accepted = true;
    StoredSession s;
    s.uid = kUid;
    s.token = kToken;
    s.login_type = 3;
    // The session is set in memory only. A second client on the same directory sees it only after
    // it has been saved to file.
    cl.session = s;
    svc_ = std::make_unique<support::ServiceStandIn>(scenario(servers({kServer})), std::string(), where);
    ASSERT_TRUE(svc_->running());
  }

  // Each reply goes through the strict parser, so duplicate keys or malformed UTF-8 in it also
  // fail the test that made the call.
  json::Value call(const std::string& request) {
    std::string text = client_->invoke(request);
    auto reply = json::parse_strict(text);
    EXPECT_TRUE(reply) << text;
    return reply ? *reply : json::Value();
  }
  // Success maps to an empty string, so one comparison with the expected code covers both outcomes
  // and a failure prints the code that came back.
  static std::string code_of(const json::Value& reply) {
    return reply["ok"].get<bool>() ? "" : reply["error"]["code"].get<std::string>();
  }

  TempDir tmp_;
  std::optional<Client> client_;
  std::unique_ptr<support::ServiceStandIn> svc_;
};

TEST_F(Connect, SuccessPreparesProfileFileAndProvider) {
  json::Value reply = call(R"({"op":"connect","key":"hk-01"})");
  ASSERT_EQ(code_of(reply), "") << reply;
  // A successful connect only prepares the tunnel. The status is not_activated, connected stays
  // false with no start time, and the blocker names the missing activation.
  const json::Value& vpn = reply["data"]["vpn"];
  EXPECT_EQ(vpn["status"], "not_activated");
  EXPECT_EQ(vpn["primary_action"], "dismiss");
  EXPECT_EQ(vpn["connected"], false);
  EXPECT_TRUE(vpn["connected_since_ms"].is_null());
  EXPECT_EQ(vpn["blocker"], json::Value::object({{"code", "TUNNEL_NOT_ACTIVATED"}}));

  // The whole object is compared, so an extra or missing field fails as well. kServer is split at
  // its port into serverHost and serverPort, while udp keeps it whole. Numbers are text here. The
  // secrets appear as account names only, never as values.
  const json::Value expected_provider = json::Value::object({
      {"serverHost", "192.0.2.10"},
      {"serverPort", "4433"},
      {"tunnelAddress", "10.8.0.2"},
      {"tunnelMask", "255.255.255.0"},
      {"dns", "8.8.8.8"},
      {"routes", "0.0.0.0 0.0.0.0"},
      {"mtu", "1350"},
      {"dataMode", "fec"},
      {"environment", "production"},
      {"lineKey", "hk-01"},
      {"lineCity", "香港"},
      {"uid", "700042"},
      {"serverSource", "access_list"},
      {"keychainService", "TolvexMacKelm.tunnel"},
      {"keychainAccessGroup", "group.tolvex.shared"},
      {"secretAccounts", servers({"server_pub", "client_priv", "aes_key", "shuf_key"})},
      {"secretsIncluded", false},
      {"udp", kServer},
  });
  EXPECT_EQ(vpn["provider"], expected_provider);
  EXPECT_EQ(client_->tunnel.status, tunnel::TunnelStatus::not_activated);
  EXPECT_EQ(client_->access_servers, std::vector<std::string>{kServer});
  EXPECT_FALSE(client_->system_status);

  // The file: pretty, keys ascending, no final newline.
  const std::string file = tmp_.read("tunnel-profile.json");
  EXPECT_EQ(file, json::write_pretty(tunnel::profile_json(*client_->tunnel.profile)));
  std::vector<std::string> keys;
  // The file indents by two spaces, so a newline, two spaces and a quote mark a top-level key;
  // deeper lines have more spaces and do not match. That marker is four characters long, so the
  // key starts at at + 4 and runs to the next quote.
  for (std::size_t at = file.find("\n  \""); at != std::string::npos; at = file.find("\n  \"", at + 1)) {
    keys.push_back(file.substr(at + 4, file.find('"', at + 4) - at - 4));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"data_mode", "dns", "environment", "keychain_access_group",
                                            "keychain_service", "line_city", "line_key", "mtu", "routes",
                                            "secrets_included", "server_host", "server_port", "server_source",
                                            "tls_required", "tunnel_address", "tunnel_mask", "udp", "uid"}));
  EXPECT_NE(file.find("\"secrets_included\": false"), std::string::npos);
  // The port is a number in the file, unlike the "4433" text in the provider.
  EXPECT_NE(file.find("\"server_port\": 4433"), std::string::npos);

  // What went to the service: the account, the routing flag and the line's city, with the session.
  const auto calls = svc_->calls("account.GetAccessServer");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["request"]["uid"], kUid);
  EXPECT_EQ(calls[0]["request"]["no_auto_route"], false);
  EXPECT_EQ(calls[0]["request"]["city"], "香港");
  EXPECT_EQ(calls[0]["envelope"]["uid"], kUid);
  EXPECT_EQ(calls[0]["envelope"]["token"], kToken);
  // The status was refreshed first.
  const auto log = svc_->log();
  // The access-server call is expected as the last entry and the status refresh just before it.
  // The size check must come first, as size() - 2 would wrap on a shorter log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2]["method"], "account.GetUserStatus");
}

TEST_F(Connect, TunnelLoginCarriesTheServiceCallsDevInfo) {
  ASSERT_EQ(code_of(call(R"({"op":"connect"})")), "");
  // The login is read after the connect has ended, and its device information must be the same as
  // in the envelope that the service received.
  auto login = client_->tunnel_login_options(kUid);
  ASSERT_TRUE(login);
  EXPECT_EQ((*login)["loginUid"], "700042");
  EXPECT_EQ((*login)["loginToken"], kToken);

  // protoc reads both: the DevInfo inside the envelope the service got, and
  // the base64 login text as Python decodes it.
  const auto calls = svc_->calls("account.GetAccessServer");
  ASSERT_EQ(calls.size(), 1u);
  const std::string env_hex = calls[0]["envelope"]["hex"].get<std::string>();
  const std::string envelope = support::protoc_decode_raw(from_hex(env_hex));
  // Python is a second, independent decoder. validate=True makes it refuse characters outside the
  // base64 alphabet, which it would otherwise skip silently.
  const std::string raw = support::run_command(
      std::string(TVX_PYTHON) +
          " -c 'import sys, base64; sys.stdout.buffer.write(base64.b64decode(sys.stdin.read(), validate=True))'",
      (*login)["loginDevInfo"].get<std::string>());
  std::string nested;
  // protoc prints a nested message indented by two spaces under its field number. The login's
  // message is decoded on its own and so has no indent; adding two spaces to each line makes it
  // comparable with the block of field 6 in the envelope.
  for (std::string text = support::protoc_decode_raw(proto::Bytes(raw.begin(), raw.end()));;) {
    auto nl = text.find('\n');
    if (nl == std::string::npos) break;
    nested += "  " + text.substr(0, nl + 1);
    text.erase(0, nl + 1);
  }
  EXPECT_NE(envelope.find("6 {\n" + nested + "}\n"), std::string::npos) << envelope << "\n--\n" << nested;
  EXPECT_NE(raw.find(client_->install_id), std::string::npos);

  // Gone once the tunnel status leaves not_activated; the provider stays.
  json::Value after = call(R"({"op":"disconnect"})");
  EXPECT_FALSE(client_->tunnel_login_options(kUid));
  EXPECT_FALSE(after["data"]["vpn"]["provider"].is_null());
  // A new connect brings it back.
  ASSERT_EQ(code_of(call(R"({"op":"connect"})")), "");
  EXPECT_TRUE(client_->tunnel_login_options(kUid));
}

TEST_F(Connect, WithoutSelectedLineAndWithoutAutoRoute) {
  client_->ui.selected_key = "gone";
  client_->ui.no_auto_route = true;
  // No line has the key "gone", and the number 7 is not a usable key. A key that is not a string
  // is ignored and does not give UNKNOWN_LINE, so the connect goes on without a line and sends an
  // empty city.
  json::Value reply = call(R"({"op":"connect","key":7})");
  ASSERT_EQ(code_of(reply), "") << reply;
  EXPECT_EQ(reply["data"]["vpn"]["provider"]["lineKey"], "");
  EXPECT_EQ(reply["data"]["vpn"]["provider"]["lineCity"], "");
  // at(0) throws if the service was never asked, which fails the test at this point.
  const json::Value sent = svc_->calls("account.GetAccessServer").at(0)["request"];
  EXPECT_EQ(sent["city"], "");
  EXPECT_EQ(sent["no_auto_route"], true);
}

TEST_F(Connect, ChecksBeforeTheService) {
  // An unknown key fails before anything else.
  client_->ui.vpn_notice_accepted = false;
  // The notice is missing here too, so getting UNKNOWN_LINE shows that the key is checked before
  // the notice.
  EXPECT_EQ(code_of(call(R"({"op":"connect","key":"nope"})")), "UNKNOWN_LINE");

  // A known key is taken even though the notice then stops the connect.
  json::Value reply = call(R"({"op":"connect","key":"jp-02"})");
  EXPECT_EQ(reply["error"], json::Value::object({{"code", "NEED_NOTICE"}, {"message", "开启加速前需要确认使用须知"}}));
  EXPECT_EQ(reply["data"]["selected_line"]["key"], "jp-02");
  // The new selection has reached the file as well, although the connect itself was refused.
  EXPECT_NE(tmp_.read("ui.json").find("\"jp-02\""), std::string::npos);

  client_->ui.vpn_notice_accepted = true;
  // The notice is accepted again first; otherwise NEED_NOTICE would hide the session check.
  client_->session.reset();
  reply = call(R"({"op":"connect"})");
  EXPECT_EQ(reply["error"], json::Value::object({{"code", "NEED_SESSION"}, {"message", "请先匿名登录"}}));
  EXPECT_EQ(reply["data"]["vpn"]["status"], "disconnected");
  EXPECT_TRUE(svc_->calls("account.GetUserStatus").empty());
  EXPECT_TRUE(svc_->calls("account.GetAccessServer").empty());
}

// An expiretime of 0 means never a member, and a past one gives EXPIRED. A user_status of 2 wins
// over an end time still an hour away. A store window helps only its own account: with expiretime
// 1, the window of kUid lets the connect through, and the same window under kUid + 1 does not.
TEST_F(Connect, StatusRefreshDecidesMembership) {
  const std::uint64_t later = static_cast<std::uint64_t>(std::time(nullptr)) + 3600;
  const struct {
    const char* name;
    json::Value profile;  // merged over the stand-in's account record
    std::optional<StoreWindow> window;
    const char* code;
  } cases[] = {
      {"never a member", json::Value::object({{"expiretime", 0}}), std::nullopt, "NEED_MEMBERSHIP"},
      {"ended long ago", json::Value::object({{"expiretime", 1}}), std::nullopt, "EXPIRED"},
      {"marked expired", json::Value::object({{"user_status", 2}, {"expiretime", later}}), std::nullopt, "EXPIRED"},
      {"store window of this account", json::Value::object({{"expiretime", 1}}), StoreWindow{kUid, later}, ""},
      {"store window of another", json::Value::object({{"expiretime", 1}}), StoreWindow{kUid + 1, later},
       "EXPIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->set_scenario(scenario(servers({kServer}), json::Value::object(), c.profile));
    client_->store_window = c.window;
    // This stale value makes the change visible: a refusal over membership must set the status
    // back to disconnected.
    client_->vpn_status = "connected";
    // The call log grows over the cases, and the one that succeeds adds an entry, so each case
    // compares with the count taken just before it.
    const std::size_t asked = svc_->calls("account.GetAccessServer").size();
    json::Value reply = call(R"({"op":"connect"})");
    EXPECT_EQ(code_of(reply), c.code);
    // An empty code means success, so the first character is enough to tell a refusal.
    if (*c.code) {
      EXPECT_EQ(reply["data"]["vpn"]["status"], "disconnected");
      EXPECT_EQ(svc_->calls("account.GetAccessServer").size(), asked);
    }
  }
  // The state is still that of the last case, where the window belongs to another account, so the
  // snapshot may not show an active membership.
  EXPECT_EQ(call(R"({"op":"snapshot"})")["data"]["membership"]["active"], false);
}

TEST_F(Connect, StatusRefreshFailureStopsConnect) {
  svc_->set_scenario(json::Value::object(
      {{"methods", json::Value::object({{"account.GetUserStatus", json::Value::object({{"proxy_ret", 208}})}})}}));
  // When the refresh itself fails, nothing is known about the membership, so the earlier status
  // must stay. A refusal over membership would set it to disconnected.
  client_->vpn_status = "connecting";
  json::Value reply = call(R"({"op":"connect"})");
  EXPECT_EQ(code_of(reply), "RPC_208");
  EXPECT_EQ(reply["data"]["vpn"]["status"], "connecting");
  EXPECT_TRUE(svc_->calls("account.GetAccessServer").empty());
}

TEST_F(Connect, AccessServerRefusals) {
  ASSERT_EQ(code_of(call(R"({"op":"connect"})")), "");
  // This is the provider of a good connect, against which each refusal below is compared.
  const json::Value provider = call(R"({"op":"snapshot"})")["data"]["vpn"]["provider"];

  // A refusal can come as ret inside the reply or as proxy_ret around it. 305 and 210 mean the
  // same in both places. Other proxy codes become part of the error code, as in RPC_208, while
  // another ret gives plain RPC with the number in rpc_code. A null message is not compared.
  const struct {
    const char* name;
    json::Value behaviour;
    const char* code;
    const char* message;
    bool expires;
  } cases[] = {
      {"ret 305", json::Value::object({{"reply", json::Value::object({{"ret", 305}})}}), "RESTRICTED",
       "当前地区暂不可用。", false},
      {"ret 210", json::Value::object({{"reply", json::Value::object({{"ret", 210}})}}), "EXPIRED", "会员已到期。",
       true},
      {"proxy 305", json::Value::object({{"proxy_ret", 305}}), "RESTRICTED", "当前地区暂不可用。", false},
      {"proxy 210", json::Value::object({{"proxy_ret", 210}}), "EXPIRED", "会员已到期。", true},
      {"proxy 208", json::Value::object({{"proxy_ret", 208}}), "RPC_208", nullptr, false},
      {"http 500", json::Value::object({{"http_status", 500}}), "RPC_-1", nullptr, false},
      {"ret 7", json::Value::object({{"reply", json::Value::object({{"ret", 7}})}}), "RPC", nullptr, false},
      {"truncated", json::Value::object({{"payload_b64", "CAESBQ=="}}), "PROTO", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->set_scenario(scenario(servers({kServer}), c.behaviour));
    const std::string session_file = tmp_.read("session.json");
    json::Value reply = call(R"({"op":"connect"})");
    ASSERT_EQ(code_of(reply), c.code) << reply;
    if (c.message) {
      EXPECT_EQ(reply["error"]["message"], c.message);
    }
    const json::Value& data = reply["data"];
    EXPECT_EQ(data["vpn"]["status"], "disconnected");
    // "ret 210" leaves the mark set in memory, and the next case, "proxy 305", expects it to be
    // false. The status refresh at the start of a connect therefore has to clear it.
    EXPECT_EQ(data["session"]["is_expire"], c.expires);
    // The expiry mark stays in memory; the file is as the status refresh left it.
    EXPECT_EQ(tmp_.read("session.json"), session_file);
    // A failed connect keeps what the last successful one prepared.
    EXPECT_EQ(data["vpn"]["provider"], provider);
    EXPECT_EQ(data["vpn"]["blocker"]["code"], "TUNNEL_NOT_ACTIVATED");
    // c.code is a char pointer, so it is turned into a string to compare text and not addresses.
    if (std::string(c.code) == "RPC") {
      EXPECT_EQ(reply["error"]["rpc_code"], 7);
    }
  }
}

TEST_F(Connect, AccessServerLists) {
  // The table keeps c_str() pointers into this string, so it must outlive the cases.
  const std::string no_server = "服务器未返回可用的接入地址，请重试。";
  const struct {
    json::Value list;
    const char* message;  // nullptr for success
    const char* host = nullptr;
  } cases[] = {
      {servers({}), no_server.c_str()},
      {servers({"", "  "}), no_server.c_str()},
      {servers({"192.0.2.1", "192.0.2.2:9000"}), no_server.c_str()},
      {servers({"192.0.2.1:0", "192.0.2.2:9000"}), no_server.c_str()},
      {servers({"127.0.0.1:4433"}), "生产模式不能指向本机"},
      {servers({" localhost:1"}), "生产模式不能指向本机"},
      {servers({"127.0.0.2:4433"}), nullptr, "127.0.0.2"},
      {servers({"", "  ", "192.0.2.1:9000", "192.0.2.2:9001"}), nullptr, "192.0.2.1"},
      {servers({" [2001:db8::1]:8443 "}), nullptr, "[2001:db8::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::write_compact(c.list));
    svc_->set_scenario(scenario(c.list));
    // Without this reset the profile of an earlier successful case would remain, and the check
    // that a failed case has no profile could not hold.
    client_->tunnel = {};
    json::Value reply = call(R"({"op":"connect"})");
    std::vector<std::string> sent = c.list.get<std::vector<std::string>>();
    // The list is stored exactly as it was sent, with blank entries and outer spaces, even when no
    // server in it can be used.
    EXPECT_EQ(client_->access_servers, sent);
    if (c.message) {
      EXPECT_EQ(reply["error"], json::Value::object({{"code", "NEEDS_CONFIG"}, {"message", c.message}}));
      EXPECT_EQ(reply["data"]["vpn"]["status"], "needs_config");
      EXPECT_EQ(reply["data"]["vpn"]["primary_action"], "configure");
      EXPECT_FALSE(client_->tunnel.profile);
    } else {
      ASSERT_EQ(code_of(reply), "") << reply;
      EXPECT_EQ(reply["data"]["vpn"]["provider"]["serverHost"], c.host);
    }
  }
}

// A list with no usable server still replaces the stored list, but the profile,
// tunnel status and blocker of the last good connect stay.
TEST_F(Connect, UnbuildableProfileKeepsTheLastGoodOne) {
  // A null key counts as no key, so the current selection is used.
  ASSERT_EQ(code_of(call(R"({"op":"connect","key":null})")), "");
  const json::Value before = call(R"({"op":"snapshot"})")["data"]["vpn"];

  svc_->set_scenario(scenario(servers({"192.0.2.1"})));
  json::Value reply = call(R"({"op":"connect"})");
  ASSERT_EQ(code_of(reply), "NEEDS_CONFIG") << reply;
  const json::Value& vpn = reply["data"]["vpn"];
  // Two states part here: the reply's status reports the failed attempt, while tunnel.status
  // further down still describes the profile of the earlier connect.
  EXPECT_EQ(vpn["status"], "needs_config");
  EXPECT_EQ(vpn["provider"], before["provider"]);
  EXPECT_EQ(vpn["blocker"], before["blocker"]);
  EXPECT_EQ(client_->tunnel.status, tunnel::TunnelStatus::not_activated);
  EXPECT_EQ(client_->access_servers, std::vector<std::string>{"192.0.2.1"});
}

TEST_F(Connect, UnwritableProfileFileDoesNotStopConnect) {
  // A directory in the file's place: the write fails even for root.
  std::filesystem::create_directories(tmp_.file("tunnel-profile.json/keep"));
  json::Value reply = call(R"({"op":"connect"})");
  // The failed write is not reported at all: the reply has no error and the same status as a
  // normal connect.
  EXPECT_EQ(code_of(reply), "") << reply;
  EXPECT_EQ(reply["data"]["vpn"]["status"], "not_activated");
}

// The app's way in: the C ABI, a handle opened on a data directory that holds
// the consents and a session, with the production transports reaching the
// stand-in on 127.0.0.1:443 of a private namespace.
class ConnectThroughTheCAbi : public Connect {
 protected:
  void SetUp() override {
    TVX_REQUIRE_SERVICE();
    open(support::Listen::namespace_443);
  }
};

TEST_F(ConnectThroughTheCAbi, TunnelLogin) {
  // The handle below is a separate client that shares nothing with client_ but the data directory.
  // The consents and the session exist only in memory so far, and without these two files its
  // connect would stop at the gates.
  ASSERT_TRUE(save_ui_state(tmp_.path(), client_->ui));
  ASSERT_TRUE(save_session_file(tmp_.path(), *client_->session));
  const std::string config = json::write_compact(json::Value::object({{"data_dir", tmp_.path()}}));
  TvxClientHandle* h = tvx_client_create(config.c_str());
  ASSERT_NE(h, nullptr);
  // Strings from the C ABI belong to the caller, so the text is copied before tvx_string_free
  // releases it. A null pointer means that there is no login to hand out.
  auto login = [&](std::uint64_t uid) -> std::optional<std::string> {
    char* s = tvx_client_copy_tunnel_login(h, uid);
    if (s == nullptr) return std::nullopt;
    std::string out(s);
    tvx_string_free(s);
    return out;
  };
  auto invoke = [&](const char* request) {
    char* s = tvx_client_invoke(h, request);
    std::string out(s);
    tvx_string_free(s);
    return out;
  };

  EXPECT_FALSE(login(kUid));  // before any connect
  ASSERT_NE(invoke(R"({"op":"connect"})").find(R"("ok":true)"), std::string::npos);
  auto text = login(kUid);
  ASSERT_TRUE(text);
  // rfind with position 0 can match only at the very start, so this is a prefix test. Together
  // with the next check it fixes the compact form and the ascending keys, leaving the base64 value
  // in between open.
  EXPECT_EQ(text->rfind(R"({"loginDevInfo":")", 0), 0u) << *text;
  EXPECT_NE(text->find(R"(","loginToken":"session-token-1","loginUid":"700042"})"), std::string::npos) << *text;
  // A login is handed out only for the account of the session; 0 is not a wildcard.
  EXPECT_FALSE(login(0));
  EXPECT_FALSE(login(kUid + 1));
  invoke(R"({"op":"apply_system_status","code":2,"seq":1})");
  EXPECT_TRUE(login(kUid));  // the reports leave the tunnel state alone
  invoke(R"({"op":"disconnect"})");
  EXPECT_FALSE(login(kUid));
  tvx_client_destroy(h);
}

}  // namespace
}  // namespace tvx::client
