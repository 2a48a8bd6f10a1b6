// The Client's persisted records and its construction from a data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/client.h"
#include "client/endpoint.h"
#include "client/state.h"
#include "support/temp_dir.h"

namespace tvx::client {
namespace {

using testing::TempDir;

// Spelled exactly as session_text writes it: nine keys in record order, two-space indent, null for
// an absent email and no final newline. The round-trip test compares the bytes, so reformatting
// this text breaks it.
const char* kFullSession = R"({
  "uid": 1001,
  "token": "tok-abc",
  "login_type": 3,
  "is_expire": false,
  "expire_time": 1900000000,
  "vip_type": 1,
  "email": null,
  "country_code": "86",
  "phone": "13800138000"
})";

// The three fields left alone show their defaults: no selected key, automatic routes not turned
// off, and data mode "fec". The text ends at the brace, without a newline.
TEST(UiStateFile, PrettyFormInFieldOrder) {
  UiState ui;
  ui.vpn_notice_accepted = true;
  ui.privacy_agreed = true;
  ui.privacy_consent_version = 1;
  EXPECT_EQ(ui_state_text(ui),
            "{\n"
            "  \"vpn_notice_accepted\": true,\n"
            "  \"privacy_agreed\": true,\n"
            "  \"privacy_consent_version\": 1,\n"
            "  \"selected_key\": null,\n"
            "  \"no_auto_route\": false,\n"
            "  \"data_mode\": \"fec\"\n"
            "}");
  // A key outside ASCII has to survive writing and reading, and the comparison covers the whole
  // record.
  ui.selected_key = "日本 2";
  auto back = parse_ui_state(ui_state_text(ui));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, ui);
}

// Apart from no_auto_route, a known member may be missing and then takes its default, but a
// present one must have the right type. Null is accepted for selected_key and refused for
// data_mode. Unknown members are ignored.
TEST(UiStateFile, StrictReading) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"no_auto_route":false})", true},
      {R"({"no_auto_route":true,"extra":[1,2],"data_mode":"kcp"})", true},
      {R"({"no_auto_route":false,"selected_key":null})", true},
      {"  {\"no_auto_route\":false}\n ", true},
      {R"({})", false},                                             // no_auto_route is required
      {R"({"no_auto_route":null})", false},
      {R"({"no_auto_route":0})", false},
      {R"({"no_auto_route":false,"privacy_agreed":"true"})", false},
      {R"({"no_auto_route":false,"privacy_consent_version":1.0})", false},
      {R"({"no_auto_route":false,"privacy_consent_version":-1})", false},
      {R"({"no_auto_route":false,"privacy_consent_version":4294967296})", false},
      {R"({"no_auto_route":false,"selected_key":5})", false},
      {R"({"no_auto_route":false,"data_mode":null})", false},
      {R"({"no_auto_route":false,"no_auto_route":false})", false},  // key twice
      {R"({"no_auto_route":false} x)", false},
      {"null", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ui_state(c.text).ok(), c.ok) << c.text;

  // The largest version that fits 32 unsigned bits; one more is refused in the table above.
  auto ui = parse_ui_state(R"({"no_auto_route":true,"privacy_consent_version":4294967295})");
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->data_mode, "fec");
  EXPECT_EQ(ui->privacy_consent_version, 4294967295u);
  EXPECT_FALSE(ui->selected_key);
}

// Six members are required; email, country_code and phone may be missing or null. Numbers are
// checked against their field's range and not wrapped: vip_type takes -2147483648 but not
// 2147483648, and uid takes neither -1 nor 18446744073709551616.
TEST(SessionFile, StrictReadingAndRoundTrip) {
  auto s = parse_session(kFullSession);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->uid, 1001u);
  EXPECT_EQ(s->country_code, "86");
  EXPECT_FALSE(s->email);
  EXPECT_EQ(session_text(*s), kFullSession);

  // Holds five of the six required members and no braces, so each case can add vip_type, or leave
  // it out, and close the object itself.
  const std::string base = R"("uid":1,"token":"t","login_type":1,"is_expire":true,"expire_time":0)";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"{" + base + R"(,"vip_type":0})", true},
      {"{" + base + R"(,"vip_type":-2147483648,"phone":null,"x":{}})", true},
      {"{" + base + "}", false},  // vip_type missing
      {"{" + base + R"(,"vip_type":2147483648})", false},
      {"{" + base + R"(,"vip_type":1.5})", false},
      {"{" + base + R"(,"vip_type":null})", false},
      {"{" + base + R"(,"vip_type":0,"email":7})", false},
      {R"({"uid":-1,"token":"t","login_type":1,"is_expire":true,"expire_time":0,"vip_type":0})", false},
      {R"({"uid":18446744073709551616,"token":"t","login_type":1,"is_expire":true,"expire_time":0,"vip_type":0})",
       false},
      {R"({"uid":1,"token":null,"login_type":1,"is_expire":true,"expire_time":0,"vip_type":0})", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_session(c.text).ok(), c.ok) << c.text;

  // Members missing on reading are written back as explicit nulls, so a saved file has the full
  // set of keys.
  auto lean = parse_session("{" + base + R"(,"vip_type":0})");
  ASSERT_TRUE(lean);
  EXPECT_NE(session_text(*lean).find("\"email\": null,\n  \"country_code\": null,\n  \"phone\": null\n}"),
            std::string::npos);
}

TEST(SessionFile, SavedOwnerOnlyAndReadableByPython) {
  TempDir tmp;
  auto s = parse_session(kFullSession);
  ASSERT_TRUE(s);
  s->email = "用户@例子.cn";
  ASSERT_TRUE(save_session_file(tmp.path(), *s));
  struct stat st;
  ASSERT_EQ(::stat(tmp.file("session.json").c_str(), &st), 0);
  // The file holds the login token, so group and others get no access at all.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An outside reader sees the same nine keys in record order, UTF-8 unescaped.
  const char* script = R"(
import json, sys
raw = open(sys.argv[1], 'rb').read()
doc = json.loads(raw.decode('utf-8'))
assert not raw.endswith(b'\n')
assert '用户'.encode('utf-8') in raw
print(','.join(doc.keys()), doc['uid'], doc['email'])
)";
  // The newline at the end of the expected text comes from Python's print; the script itself
  // asserts that the file has none.
  EXPECT_EQ(testing::run_python(script, tmp.file("session.json")),
            "uid,token,login_type,is_expire,expire_time,vip_type,email,country_code,phone 1001 用户@例子.cn\n");
}

// A mask that strips owner bits must not leave a session file that the next
// start cannot read.
TEST(SessionFile, OwnerOnlyWhateverTheFileModeMask) {
  TempDir tmp;
  auto s = parse_session(kFullSession);
  ASSERT_TRUE(s);
  // This mask would turn a file created with mode 0600 into 0200, writable but not readable by its
  // owner. Saving therefore cannot rely on the creation mode alone.
  const mode_t old_mask = ::umask(0477);
  // The result is kept and checked only after the old mask is back: a failing ASSERT here would
  // return and leave the mask in force for later tests.
  auto saved = save_session_file(tmp.path(), *s);
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().message();
  struct stat st;
  ASSERT_EQ(::stat(tmp.file("session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Plays the next start of the program. The mode check above is still needed, since root could
  // read the file even with mode 0200.
  ClientConfiguration cfg;
  cfg.data_dir = tmp.path();
  auto c = Client::open_with_advanced_network(cfg);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->session);
  EXPECT_EQ(*c->session, *s);
}

TEST(EndpointDefaults, Values) {
  auto e = EndpointSettings::defaults();
  EXPECT_EQ(e.environment, "production");
  EXPECT_EQ(e.server_host, "");
  EXPECT_EQ(e.tunnel_address, "10.8.0.2");
  EXPECT_EQ(e.tunnel_mask, "255.255.255.0");
  EXPECT_EQ(e.dns, std::vector<std::string>{"8.8.8.8"});
  // Address and mask both zero: the route matches every IPv4 destination.
  EXPECT_EQ(e.routes, std::vector<std::string>{"0.0.0.0 0.0.0.0"});
  EXPECT_EQ(e.server_port, 443);
  EXPECT_EQ(e.mtu, 1350);
  EXPECT_EQ(default_data_mode(), "fec");
}

// A member counts only if it is a string. An empty string is still a given value, as os_version
// shows, and "~/x" is taken as written, without expanding the tilde. A document that is not an
// object gives all the defaults.
TEST(ClientConfiguration, OnlyTextMembersCount) {
  // Asked for at run time, because the default directory depends on TMPDIR.
  const std::string tmp_default = ClientConfiguration::default_data_dir();
  EXPECT_EQ(std::filesystem::path(tmp_default).filename(), "tolvex-mac-kelm");
  const struct {
    const char* doc;
    std::string data_dir, app_version, os_version, language;
  } cases[] = {
      {"{}", tmp_default, "1.0.0", "macOS", "zh-Hans"},
      {"[]", tmp_default, "1.0.0", "macOS", "zh-Hans"},
      {R"({"data_dir":"~/x","app_version":"2.1","os_version":"","language":"en_US","extra":1})", "~/x", "2.1", "",
       "en_US"},
      {R"({"data_dir":5,"app_version":null,"os_version":["x"],"language":{"a":"b"}})", tmp_default, "1.0.0", "macOS",
       "zh-Hans"},
  };
  for (const auto& c : cases) {
    auto cfg = ClientConfiguration::from_json(json::Value::parse(c.doc));
    EXPECT_EQ(cfg.data_dir, c.data_dir) << c.doc;
    EXPECT_EQ(cfg.app_version, c.app_version) << c.doc;
    EXPECT_EQ(cfg.os_version, c.os_version) << c.doc;
    EXPECT_EQ(cfg.language, c.language) << c.doc;
  }
}

// Sets the directory alone; the other fields keep their defaults.
ClientConfiguration config_for(const std::string& dir) {
  ClientConfiguration c;
  c.data_dir = dir;
  return c;
}

// Opening creates the missing parent folders as well, and a client without any saved files starts
// logged out with default settings. Plans are already filled in, while lines stay empty until
// there is a cached or fetched list.
TEST(ClientOpen, FreshDirectory) {
  TempDir tmp;
  std::string dir = tmp.file("x/y/kelm");
  auto c = Client::open_with_advanced_network(config_for(dir));
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->session);
  EXPECT_EQ(c->ui, UiState{});
  EXPECT_TRUE(c->lines.empty());
  EXPECT_FALSE(c->vip_plans.empty());
  EXPECT_FALSE(c->captcha_app_id);
  EXPECT_EQ(c->vpn_status, "disconnected");
  EXPECT_EQ(c->tunnel.status, tunnel::TunnelStatus::disconnected);
  EXPECT_FALSE(c->tunnel.profile);
  EXPECT_EQ(c->last_event_seq, 0u);
  EXPECT_FALSE(c->connected);
  EXPECT_FALSE(c->system_status);
  EXPECT_FALSE(c->blocker);
  // Two separate identifiers: one must not be derived as a plain copy of the other.
  EXPECT_NE(c->device_id, c->install_id);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Opening only reads these two records; neither file appears merely because its defaults are in
  // use.
  EXPECT_FALSE(tmp.has("x/y/kelm/ui.json"));
  EXPECT_FALSE(tmp.has("x/y/kelm/session.json"));
}

// A session or settings file that exists but cannot be read makes opening fail, so saved choices
// are not silently replaced by defaults. An empty ui.json counts as broken, not as missing.
// lines.json is treated more loosely: bad content there does not stop the client.
TEST(ClientOpen, StateFilesDecideWhetherCreationSucceeds) {
  const struct {
    const char* name;
    const char* file;
    std::string content;
    bool ok;
  } cases[] = {
      {"session ok", "session.json", kFullSession, true},
      {"session null", "session.json", "null", false},
      {"session not json", "session.json", "{", false},
      {"session not utf-8", "session.json", "{\"uid\":1,\"token\":\"\xff\"}", false},
      {"session lacks vip_type",
       "session.json", R"({"uid":1,"token":"t","login_type":1,"is_expire":true,"expire_time":0})", false},
      {"session without optional keys",
       "session.json", R"({"uid":1,"token":"t","login_type":1,"is_expire":true,"expire_time":0,"vip_type":0})", true},
      {"ui without no_auto_route", "ui.json", R"({"privacy_agreed":true})", false},
      {"ui with unknown key", "ui.json", R"({"no_auto_route":false,"theme":"dark"})", true},
      {"ui empty file", "ui.json", "", false},
      {"lines not json", "lines.json", "not json", true},
      {"lines without citys", "lines.json", R"({"captcha_app_id":"2046"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that a broken file cannot affect the next one.
    TempDir tmp;
    tmp.write(c.file, c.content);
    auto client = Client::open_with_advanced_network(config_for(tmp.path()));
    EXPECT_EQ(client.ok(), c.ok);
  }
}

// The one cached document supplies both the lines and the captcha id. A line's key comes from its
// name, and the id is trimmed.
TEST(ClientOpen, ReadsCachedLinesAndCaptchaAppId) {
  TempDir tmp;
  tmp.write("lines.json", R"({"captcha_app_id": " 190012 ", "citys": [{"name": "hk", "region": "HK", "city": "香港"}]})");
  auto c = Client::open_with_advanced_network(config_for(tmp.path()));
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->lines.size(), 1u);
  EXPECT_EQ(c->lines[0].key, "hk");
  EXPECT_EQ(c->captcha_app_id, "190012");
}

// A session file without the optional keys is accepted, and saving it again adds them as nulls
// without changing the record read back.
TEST(ClientOpen, SessionSurvivesAndIsRewrittenWithNulls) {
  TempDir tmp;
  tmp.write("session.json", R"({"uid":7,"token":"t","login_type":1,"is_expire":false,"expire_time":5,"vip_type":2})");
  auto c = Client::open_with_advanced_network(config_for(tmp.path()));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->session);
  EXPECT_EQ(c->session->uid, 7u);
  ASSERT_TRUE(c->save_session());
  auto back = parse_session(tmp.read("session.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *c->session);
  EXPECT_NE(tmp.read("session.json").find("\"phone\": null"), std::string::npos);
}

TEST(ClientOpen, UnusableDataDirectoryFails) {
  TempDir tmp;
  tmp.write("plain-file", "x");
  // The path exists but is an ordinary file. The next case asks for a folder below that file,
  // which cannot be created either.
  EXPECT_FALSE(Client::open_with_advanced_network(config_for(tmp.file("plain-file"))));
  EXPECT_FALSE(Client::open_with_advanced_network(config_for(tmp.file("plain-file/sub"))));
}

// What belongs to the account or the current connection goes: session, store records, captcha
// steps, access servers, tunnel profile and blocker. Consents and the routing choice stay, since
// they do not depend on who is logged in.
TEST(LogoutLocal, ClearsSessionStateButKeepsConsents) {
  TempDir tmp;
  tmp.write("session.json", kFullSession);
  tmp.write("ui.json", R"({"no_auto_route":true,"privacy_agreed":true,"privacy_consent_version":1})");
  auto c = Client::open_with_advanced_network(config_for(tmp.path()));
  ASSERT_TRUE(c);
  // These members are filled by hand, so that the checks after logout show they were cleared and
  // not merely empty from the start.
  c->store_account = StoreAccount{1001, "Production"};
  c->store_window = StoreWindow{1001, 2000000000};
  c->pending_captcha = captcha::PendingChallenge{};
  c->accepted_captcha = captcha::AcceptedCaptcha{};
  c->access_servers = {"10.0.0.1:9000"};
  c->tunnel.profile = tunnel::TunnelProfile{};
  c->tunnel.status = tunnel::TunnelStatus::not_activated;
  c->blocker = json::Value::object({{"code", "TUNNEL_NOT_ACTIVATED"}});
  c->last_event_seq = 9;
  c->vpn_status = "not_activated";

  auto doc = c->logout_local();
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_FALSE(tmp.has("session.json"));
  // One check for five members: any of them still set makes the whole expression true.
  EXPECT_FALSE(c->session || c->store_account || c->store_window || c->pending_captcha || c->accepted_captcha);
  EXPECT_TRUE(c->access_servers.empty());
  EXPECT_FALSE(c->tunnel.profile);
  EXPECT_EQ(c->tunnel.status, tunnel::TunnelStatus::disconnected);
  EXPECT_FALSE(c->blocker);
  EXPECT_EQ(c->vpn_status, "disconnected");
  // The event counter is not reset by logging out, unlike the tunnel state around it.
  EXPECT_EQ(c->last_event_seq, 9u);
  EXPECT_TRUE(c->ui.consent_given());
  EXPECT_TRUE(c->ui.no_auto_route);
  // Logout returns a document of the state after clearing, so the caller sees the missing session
  // at once.
  EXPECT_TRUE((*doc)["session"].is_null());

  // Without a file it still succeeds.
  EXPECT_TRUE(c->logout_local());
}

// With a system status of 2, 3 or 5 logout leaves vpn_status as it was. The other tested values,
// and no status at all, set it to "disconnected".
TEST(LogoutLocal, VpnStatusKeptWhileSystemTunnelIsBusy) {
  const struct {
    std::optional<std::int32_t> system_status;
    const char* after;
  } cases[] = {
      {std::nullopt, "disconnected"}, {1, "disconnected"}, {2, "connected"}, {3, "connected"},
      {5, "connected"},               {6, "disconnected"}, {-1, "disconnected"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto client = Client::open_with_advanced_network(config_for(tmp.path()));
    ASSERT_TRUE(client);
    client->system_status = c.system_status;
    client->vpn_status = "connected";
    ASSERT_TRUE(client->logout_local());
    // The message prints 0 when there is no system status; 0 is not itself one of the cases.
    EXPECT_EQ(client->vpn_status, c.after) << (c.system_status ? *c.system_status : 0);
  }
}

TEST(LogoutLocal, UnremovableSessionPathFails) {
  TempDir tmp;
  tmp.write("session.json", kFullSession);
  auto c = Client::open_with_advanced_network(config_for(tmp.path()));
  ASSERT_TRUE(c);
  std::filesystem::remove(tmp.file("session.json"));
  // The session is loaded first, then its path becomes a folder with something in it. Such a path
  // cannot be removed as a single file or as an empty folder, so logout has to fail.
  std::filesystem::create_directories(tmp.file("session.json/inner"));
  auto r = c->logout_local();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "IO");
  // rfind with position 0 can only match at the start, so this tests the beginning of the message.
  EXPECT_EQ(r.error().message().rfind("无法移除本机登录会话：", 0), 0u) << r.error().message();
  // Error 21 is EISDIR on Linux, the result of unlinking a folder.
  EXPECT_NE(r.error().message().find("(os error 21)"), std::string::npos) << r.error().message();
  // A failed removal keeps the session in memory too; otherwise the client would look logged out
  // while its saved session might still be there at the next start.
  EXPECT_TRUE(c->session);
}

}  // namespace
}  // namespace tvx::client
