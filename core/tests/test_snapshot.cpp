// The state document: membership choice, names, VPN summary and the lists.
#include <gtest/gtest.h>

#include "client/client.h"
#include "domain/vpn_action.h"
#include "support/temp_dir.h"

namespace tvx::client {
namespace {

using testing::TempDir;

// Seconds, not milliseconds. The membership rows are written as offsets from it, which keeps each
// one a few seconds before or after the fixed present.
constexpr std::uint64_t kNow = 1'800'000'000;

// Opens a Client with two cached lines and a frozen wall clock, then lets each test assign the
// client's public members directly and read back what snapshot() makes of them. No request is
// needed to reach a state, so odd combinations can be set up freely.
class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("lines.json", R"({"citys":[{"name":"hk-01","region":"hk","city":"香港"},{"name":"sg-02","region":"sg"}]})");
    ClientConfiguration cfg;
    cfg.data_dir = tmp_.path();
    Clock clock = Clock::system();
    // Half a second past kNow: whole seconds are taken rounding down.
    clock.wall_ms = [] { return static_cast<std::int64_t>(kNow * 1000 + 500); };
    auto c = Client::open_with_advanced_network(cfg, clock);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
  }

  // The uid of 42 matters: a store window counts for this session only if it carries the same uid.
  // The token is a distinctive text, so that a search of the written document can find it.
  StoredSession session(bool is_expire, std::uint64_t expire_time) {
    StoredSession s;
    s.uid = 42;
    s.token = "t0k3n";
    s.login_type = 3;
    s.is_expire = is_expire;
    s.expire_time = expire_time;
    return s;
  }

  TempDir tmp_;
  std::optional<Client> client_;
};

// Statuses are matched exactly. "Connected" and "connected " with a trailing blank are unknown,
// and unknown statuses, the empty one included, fall back to "connect".
TEST(VpnAction, Table) {
  const struct {
    const char* status;
    const char* action;
  } cases[] = {
      {"failed", "recover"},        {"invalid", "recover"},   {"blocked", "recover"},
      {"needs_config", "configure"}, {"not_activated", "dismiss"}, {"connected", "disconnect"},
      {"preparing", "wait"},        {"connecting", "wait"},   {"reasserting", "wait"},
      {"disconnecting", "wait"},    {"disconnected", "connect"}, {"", "connect"},
      {"Connected", "connect"},     {"connected ", "connect"}, {"anything", "connect"},
  };
  for (const auto& c : cases) EXPECT_EQ(domain::vpn_action(c.status), c.action) << c.status;
}

TEST_F(Snapshot, MembershipChoice) {
  const std::optional<StoreWindow> none;
  // An end must lie strictly after the present, so one at kNow is already inactive. With both
  // sources open the later end wins, and a tie goes to the account: account +5 with window +6
  // gives "store", window +5 gives "account". The expired flag rules out the account whatever its
  // end, but leaves the window usable. Without a session no window counts.
  const struct {
    const char* name;
    bool has_session;
    bool is_expire;
    std::uint64_t expire_time;
    std::optional<StoreWindow> window;
    const char* source;  // nullptr: inactive
    std::uint64_t end;
  } cases[] = {
      {"no session, open window", false, false, kNow + 10, StoreWindow{42, kNow + 99}, nullptr, 0},
      {"account active", true, false, kNow + 1, none, "account", kNow + 1},
      {"account ends now", true, false, kNow, none, nullptr, 0},
      {"expired flag wins over future end", true, true, kNow + 100, none, nullptr, 0},
      {"window of another uid", true, false, kNow + 5, StoreWindow{43, kNow + 500}, "account", kNow + 5},
      {"window ends later", true, false, kNow + 5, StoreWindow{42, kNow + 6}, "store", kNow + 6},
      {"window ends same second", true, false, kNow + 5, StoreWindow{42, kNow + 5}, "account", kNow + 5},
      {"window ends earlier", true, false, kNow + 5, StoreWindow{42, kNow + 4}, "account", kNow + 5},
      {"expired account, open window", true, true, kNow + 5, StoreWindow{42, kNow + 1}, "store", kNow + 1},
      {"window ends now", true, true, 0, StoreWindow{42, kNow}, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Session and window are both overwritten for each row, so nothing carries over from the row
    // before.
    client_->session = c.has_session ? std::optional(session(c.is_expire, c.expire_time)) : std::nullopt;
    client_->store_window = c.window;
    json::Value m = client_->snapshot()["membership"];
    EXPECT_EQ(m["active"].get<bool>(), c.source != nullptr);
    if (c.source) {
      EXPECT_EQ(m["source"], c.source);
      EXPECT_EQ(m["expire_time"], c.end);
    } else {
      // The whole object is compared: an inactive membership has null for its end and source, not
      // 0 or an empty text.
      EXPECT_EQ(m, json::Value::parse(R"({"active":false,"expire_time":null,"source":null})"));
    }
  }
}

TEST_F(Snapshot, SessionSummaryNamesAndNoToken) {
  // Login types outside 1 to 3 and VIP types outside 1 and 2 get a fallback name, while the raw
  // number is still reported, negative values included.
  const struct {
    std::int32_t login_type;
    const char* login_name;
    std::int32_t vip_type;
    const char* vip_name;
  } cases[] = {
      {1, "手机登录", 1, "普通会员"}, {2, "邮箱登录", 2, "独享会员"}, {3, "匿名用户", 0, "免费用户"},
      {0, "未知", 3, "免费用户"},     {-1, "未知", -7, "免费用户"},
  };
  for (const auto& c : cases) {
    StoredSession s = session(false, 1);
    // The largest 64-bit value. The uid is written as a string because a JSON reader that stores
    // numbers as doubles is exact only up to 2 to the power of 53.
    s.uid = 18446744073709551615ull;
    s.login_type = c.login_type;
    s.vip_type = c.vip_type;
    s.phone = "13800138000";
    client_->session = s;
    json::Value doc = client_->snapshot();
    const json::Value& v = doc["session"];
    EXPECT_EQ(v["uid"], "18446744073709551615");
    EXPECT_EQ(v["login_type"], c.login_type);
    EXPECT_EQ(v["login_type_name"], c.login_name);
    EXPECT_EQ(v["vip_type"], c.vip_type);
    EXPECT_EQ(v["vip_type_name"], c.vip_name);
    EXPECT_EQ(v["has_token"], true);
    EXPECT_EQ(v["expire_time"], 1);
    EXPECT_EQ(v["is_expire"], false);
    EXPECT_TRUE(v["email"].is_null());
    EXPECT_TRUE(v["country_code"].is_null());
    EXPECT_EQ(v["phone"], "13800138000");
    // The eleven fields checked above are the complete summary, so a newly exposed field fails
    // here.
    EXPECT_EQ(v.size(), 11u);
    // Searches the entire written document, so the token may not show up under any other member
    // either.
    EXPECT_EQ(json::write_compact(doc).find("t0k3n"), std::string::npos);
  }
  client_->session->token.clear();
  EXPECT_EQ(client_->snapshot()["session"]["has_token"], false);
  // A uid of 0 still gives a session summary and does not count as signed out.
  client_->session->uid = 0;
  EXPECT_EQ(client_->snapshot()["session"]["uid"], "0");
}

TEST_F(Snapshot, VpnSummary) {
  json::Value vpn = client_->snapshot()["vpn"];
  EXPECT_EQ(vpn, json::Value::parse(R"({"blocker":null,"connected":false,"connected_since_ms":null,
      "primary_action":"connect","provider":null,"status":"disconnected"})"));

  client_->connected = true;
  // Connected without a recorded start gives null, not 0.
  EXPECT_TRUE(client_->snapshot()["vpn"]["connected_since_ms"].is_null());
  client_->connected_since_ms = 1700000000123ull;
  EXPECT_EQ(client_->snapshot()["vpn"]["connected_since_ms"], 1700000000123ull);
  // The start time is still stored in the client but is hidden as soon as the connection is down.
  client_->connected = false;
  EXPECT_TRUE(client_->snapshot()["vpn"]["connected_since_ms"].is_null());

  tunnel::TunnelProfile p;
  p.server_host = "10.0.0.1";
  p.server_port = 9000;
  p.udp = {"10.0.0.1:9000"};
  client_->tunnel.profile = p;
  // The status text decides the primary action through the table tested above, here "dismiss".
  client_->vpn_status = "not_activated";
  client_->blocker = json::Value::object({{"code", "TUNNEL_NOT_ACTIVATED"}});
  vpn = client_->snapshot()["vpn"];
  EXPECT_EQ(vpn["status"], "not_activated");
  EXPECT_EQ(vpn["primary_action"], "dismiss");
  EXPECT_EQ(vpn["blocker"], json::Value::parse(R"({"code":"TUNNEL_NOT_ACTIVATED"})"));
  EXPECT_EQ(vpn["provider"], tunnel::provider_configuration(p));
  EXPECT_EQ(vpn["provider"]["serverHost"], "10.0.0.1");
}

TEST_F(Snapshot, ConsentsAndSelectedLine) {
  json::Value doc = client_->snapshot();
  EXPECT_EQ(doc["privacy_agreed"], false);
  EXPECT_EQ(doc["agreed"], false);
  EXPECT_TRUE(doc["selected_line"].is_null());
  ASSERT_EQ(doc["lines"].size(), 2u);

  client_->ui.privacy_agreed = true;
  // Agreement to version 2 does not count, although the flag is true: the snapshot reports
  // privacy_agreed as false. "agreed" is a separate answer that follows the VPN notice.
  client_->ui.privacy_consent_version = 2;
  client_->ui.vpn_notice_accepted = true;
  client_->ui.selected_key = "sg-02";
  doc = client_->snapshot();
  EXPECT_EQ(doc["privacy_agreed"], false);
  EXPECT_EQ(doc["agreed"], true);
  // The position is looked up by key, so the test does not depend on how the client orders its
  // lines.
  EXPECT_EQ(doc["selected_line"], line_record(client_->lines[client_->lines[0].key == "sg-02" ? 0 : 1]));

  // A key that matches no line gives a null selection but is kept, so the choice is not lost when
  // the list lacks that line.
  client_->ui.selected_key = "gone";
  EXPECT_TRUE(client_->snapshot()["selected_line"].is_null());
  EXPECT_EQ(client_->ui.selected_key, "gone");
}

TEST_F(Snapshot, PricesAreTheBuiltInDocument) {
  // The expected lists are built with the same plan_record() from the built-in document, so this
  // checks which plans appear and in what order, not the record format.
  auto plans = domain::plan_lists_from_document(domain::builtin_price_document());
  ASSERT_TRUE(plans);
  json::Value vip = json::Value::array();
  json::Value svip = json::Value::array();
  for (const auto& p : plans->vip) vip.push_back(plan_record(p));
  for (const auto& p : plans->svip) svip.push_back(plan_record(p));
  json::Value prices = client_->snapshot()["prices"];
  EXPECT_EQ(prices, json::Value::object({{"vip", vip}, {"svip", svip}}));
  // Fatal, because the next line indexes the first element.
  ASSERT_FALSE(prices["vip"].empty());
  EXPECT_EQ(prices["vip"][0]["purchase_enabled"], false);
  EXPECT_EQ(prices.size(), 2u);
}

TEST_F(Snapshot, TopLevelMembers) {
  json::Value doc = client_->snapshot();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // Compares the full key list in iteration order, so adding or removing a top-level member has to
  // be reflected here.
  EXPECT_EQ(keys, (std::vector<std::string>{"agreed", "lines", "membership", "prices", "privacy_agreed",
                                            "selected_line", "session", "vpn"}));
}

}  // namespace
}  // namespace tvx::client
