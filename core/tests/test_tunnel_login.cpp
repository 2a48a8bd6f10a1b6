// The tunnel login: every condition that withholds it, and the login itself
// read back with outside decoders.
#include <gtest/gtest.h>

#include <functional>

#include "client/client.h"
#include "rpc/rpc.h"
#include "support/protoc.h"
#include "support/temp_dir.h"

namespace tvx::client {
namespace {

using testing::TempDir;

// Seconds, while the clock below reports milliseconds. A fixed time lets the tests sit exactly on
// the second at which a membership or window ends.
constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::uint64_t kUid = 800123;

// A profile that configure accepts, with the owning account's uid as its one variable part. The
// uid is text here and a number in the session.
tunnel::TunnelProfile profile_for(std::string uid) {
  tunnel::TunnelProfile p;
  p.environment = "production";
  p.server_host = "192.0.2.7";
  p.server_port = 4433;
  p.tunnel_address = "10.8.0.2";
  p.tunnel_mask = "255.255.255.0";
  p.dns = {"8.8.8.8"};
  p.mtu = 1350;
  p.data_mode = "fec";
  p.tls_required = true;
  p.routes = {"0.0.0.0 0.0.0.0"};
  p.server_source = tunnel::kSourceAccessList;
  p.uid = std::move(uid);
  p.keychain_service = tunnel::kKeychainService;
  p.keychain_access_group = tunnel::kKeychainAccessGroup;
  p.udp = {"192.0.2.7:4433"};
  return p;
}

// A client in the state a successful connect leaves behind.
class TunnelLogin : public ::testing::Test {
 protected:
  // Each precondition of the login is met here, so a test can break one of them and know what
  // caused the refusal.
  void SetUp() override {
    ClientConfiguration cfg;
    cfg.data_dir = tmp_.path();
    cfg.app_version = "2.4.1";
    cfg.os_version = "Debian 12";
    Clock clock = Clock::system();
    // Just the wall time is replaced; the rest of the clock remains the system's.
    clock.wall_ms = [] { return static_cast<std::int64_t>(kNow * 1000); };
    auto c = Client::open_with_advanced_network(cfg, clock);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
    // Fixed identifiers that protoc cannot mistake for nested messages (a
    // random UUID text sometimes parses as one and is then not shown as text).
    client_->device_id = "ffffffff-ffff-4fff-bfff-fffffffffff1";
    client_->install_id = "ffffffff-ffff-4fff-bfff-fffffffffff2";

    Client& c0 = *client_;
    c0.ui.privacy_agreed = true;
    // Agreement counts together with its version: the table below shows that an agreement to
    // version 2 is not enough.
    c0.ui.privacy_consent_version = kPrivacyConsentVersion;
    c0.ui.vpn_notice_accepted = true;
    StoredSession s;
    s.uid = kUid;
    s.token = "tok+/=en";
    s.login_type = 3;
    // One second past now is the smallest end time that still counts; an end equal to now is
    // already refused.
    s.expire_time = kNow + 1;
    c0.session = s;
    // Must succeed, since a missing profile withholds the login. The status is then not_activated,
    // from which a login may be handed out.
    ASSERT_TRUE(c0.tunnel.configure(profile_for(std::to_string(kUid))));
  }

  TempDir tmp_;
  std::optional<Client> client_;
};

TEST_F(TunnelLogin, WithheldUnlessEveryConditionHolds) {
  // uid defaults to the signed-in account, so just the first two cases, which ask for a different
  // uid, set it.
  const struct {
    const char* name;
    std::function<void(Client&)> change;
    std::uint64_t uid = kUid;
  } cases[] = {
      {"uid 0", [](Client&) {}, 0},
      {"another uid", [](Client&) {}, kUid + 1},
      {"privacy not agreed", [](Client& c) { c.ui.privacy_agreed = false; }},
      {"old consent version", [](Client& c) { c.ui.privacy_consent_version = 2; }},
      {"notice not accepted", [](Client& c) { c.ui.vpn_notice_accepted = false; }},
      {"no session", [](Client& c) { c.session.reset(); }},
      {"membership marked expired", [](Client& c) { c.session->is_expire = true; }},
      {"membership ended now", [](Client& c) { c.session->expire_time = kNow; }},
      {"store window of another uid", [](Client& c) {
         // Clearing the session's own end time leaves the store window as the possible ground for
         // access. The window is still open at kNow + 100 but belongs to another uid, so it must
         // not help.
         c.session->expire_time = 0;
         c.store_window = StoreWindow{kUid + 1, kNow + 100};
       }},
      {"no profile", [](Client& c) { c.tunnel.profile.reset(); }},
      {"empty token", [](Client& c) { c.session->token.clear(); }},
      {"profile of another account", [](Client& c) { c.tunnel.profile->uid = std::to_string(kUid + 1); }},
      {"profile uid not plain decimal", [](Client& c) { c.tunnel.profile->uid = "0" + std::to_string(kUid); }},
      {"disconnected", [](Client& c) { c.tunnel.status = tunnel::TunnelStatus::disconnected; }},
      {"needs config", [](Client& c) { c.tunnel.status = tunnel::TunnelStatus::needs_config; }},
      {"disconnecting", [](Client& c) { c.tunnel.status = tunnel::TunnelStatus::disconnecting; }},
  };
  // The unchanged client does get a login. Without this check the refusals below could all come
  // from a broken setup.
  ASSERT_TRUE(client_->tunnel_login_options(kUid));
  for (const auto& c : cases) {
    // Changes go to a copy, so each case starts from the full set of conditions.
    Client copy = *client_;
    c.change(copy);
    EXPECT_FALSE(copy.tunnel_login_options(c.uid)) << c.name;
  }
}

// The window overrides the expired mark for its own uid while it is open. Its end is exclusive:
// until equal to the current second no longer counts.
TEST_F(TunnelLogin, StoreWindowStandsInForAnExpiredAccount) {
  client_->session->is_expire = true;
  client_->store_window = StoreWindow{kUid, kNow + 60};
  EXPECT_TRUE(client_->tunnel_login_options(kUid));
  client_->store_window->until = kNow;
  EXPECT_FALSE(client_->tunnel_login_options(kUid));
}

TEST_F(TunnelLogin, LoginCarriesTheDeviceRecord) {
  // Kept to compare snapshots at the end, because building the login must not alter the client.
  const Client before = *client_;
  auto login = client_->tunnel_login_options(kUid);
  ASSERT_TRUE(login);
  // rfind with position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(json::write_compact(*login).rfind(R"({"loginDevInfo":")", 0), 0u);
  // Together with the three fields checked here, the size shows that nothing else is handed out.
  ASSERT_EQ(login->size(), 3u);
  EXPECT_EQ((*login)["loginUid"], "800123");
  EXPECT_EQ((*login)["loginToken"], "tok+/=en");

  // Python's strict base64 decoder gives back exactly the encoded record.
  const std::string text = (*login)["loginDevInfo"].get<std::string>();
  // With validate=True Python raises an error on characters outside the standard alphabet instead
  // of skipping them.
  const std::string raw = support::run_command(
      std::string(TVX_PYTHON) +
          " -c 'import sys, base64; sys.stdout.buffer.write(base64.b64decode(sys.stdin.read(), validate=True))'",
      text);
  // Built from the same versions and identifiers as the client. Since the decoded login is
  // compared with these bytes, the field checks on them below speak for the login too.
  const proto::Bytes expected =
      rpc::mac_dev_info("2.4.1", "Debian 12", client_->device_id, client_->install_id).encode();
  EXPECT_EQ(proto::Bytes(raw.begin(), raw.end()), expected);

  const std::string fields = support::protoc_decode_raw(expected);
  EXPECT_NE(fields.find("1: \"" + client_->device_id + "\""), std::string::npos) << fields;
  EXPECT_NE(fields.find("2: \"2.4.1\""), std::string::npos) << fields;
  EXPECT_NE(fields.find("3: \"Debian 12\""), std::string::npos) << fields;
  EXPECT_NE(fields.find("11: \"" + client_->install_id + "\""), std::string::npos) << fields;

  // Handing out the login changes nothing.
  EXPECT_EQ(client_->snapshot(), before.snapshot());
  EXPECT_EQ(client_->tunnel.status, tunnel::TunnelStatus::not_activated);
}

// This is the standard alphabet with padding, not the URL form. 0xfb splits into 111110 and
// 110000, values 62 and 48, giving "+w" and two padding signs. Empty input gives empty text.
TEST(EncodeBase64, PaddingAndAlphabet) {
  const struct {
    proto::Bytes in;
    const char* out;
  } cases[] = {
      {{}, ""},
      {{0xfb}, "+w=="},
      {{0xfb, 0xff}, "+/8="},
      {{0xfb, 0xff, 0xbf}, "+/+/"},
      {{'D', 'e', 'v', '1'}, "RGV2MQ=="},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_base64(c.in), c.out);
}

}  // namespace
}  // namespace tvx::client
