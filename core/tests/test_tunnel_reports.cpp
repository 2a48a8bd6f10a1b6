// The system tunnel's status and failure reports: the sequence rule, the code
// table, the connection start and what happens to the blocker.
#include <gtest/gtest.h>

#include "client/client.h"
#include "support/temp_dir.h"

namespace tvx::client {
namespace {

using testing::TempDir;

// Sends JSON requests to a freshly opened client and checks how system status codes and failure
// reports change the vpn part of its reply. Requests go through call, which expects an ok reply
// and hands back its data; the tests compare that and the client's own fields, which they also set
// directly to stage an earlier state. Both reports share one sequence counter: a lower seq changes
// nothing, an equal or higher one is applied, and a missing or unusable one is applied without
// moving the counter.
class TunnelReports : public ::testing::Test {
 protected:
  // Runs before each test, so counter, status and blocker start fresh. A fatal failure here makes
  // GoogleTest skip the test body, which is why the tests can use client_ without checking it.
  void SetUp() override {
    ClientConfiguration cfg;
    cfg.data_dir = tmp_.path();
    auto c = Client::open_with_advanced_network(cfg);
    ASSERT_TRUE(c) << c.error();
    client_.emplace(std::move(*c));
  }

  // No consent is given anywhere here: both reports must pass the gate without it.
  json::Value call(const std::string& request) {
    std::string text = client_->invoke(request);
    auto reply = json::parse_strict(text);
    EXPECT_TRUE(reply) << text;
    // ASSERT macros cannot be used in a function that returns a value, so the parse failure is
    // recorded above and a default value ends the call early.
    if (!reply) return json::Value();
    EXPECT_TRUE((*reply)["ok"].get<bool>()) << text;
    return (*reply)["data"];
  }
  json::Value vpn_after(const std::string& request) { return call(request)["vpn"]; }

  // Stages the blocker by hand, with a code and no message, so whatever clears it has only the
  // code to go by.
  void set_not_activated() {
    client_->vpn_status = "not_activated";
    client_->blocker = json::Value::object({{"code", "TUNNEL_NOT_ACTIVATED"}});
  }

  // Declared before client_ and therefore destroyed after it: the directory outlives the client
  // that was opened on it.
  TempDir tmp_;
  std::optional<Client> client_;
};

// The whole data document is compared, not just vpn, so a stale report may not alter anything in
// it. After seq 5, the reports with 3 and 4 are dropped, yet their replies are still ok and carry
// the current document.
TEST_F(TunnelReports, StaleSeqLeavesDocumentUnchanged) {
  json::Value before = call(R"({"op":"apply_system_status","code":3,"seq":5,"connected_since_ms":1700000000123})");
  EXPECT_EQ(before["vpn"]["status"], "connected");
  EXPECT_EQ(call(R"({"op":"apply_system_status","code":1,"seq":3})"), before);
  EXPECT_EQ(call(R"({"op":"report_tunnel_failure","message":"late","seq":4})"), before);
  EXPECT_EQ(client_->last_event_seq, 5u);

  // An equal seq is applied.
  EXPECT_EQ(vpn_after(R"({"op":"apply_system_status","code":5,"seq":5})")["status"], "disconnecting");
  // Both reports share one counter.
  EXPECT_EQ(vpn_after(R"({"op":"report_tunnel_failure","seq":9})")["status"], "failed");
  // The failure moved the counter to 9, so this status with seq 8 is stale and the failure stands.
  EXPECT_EQ(vpn_after(R"({"op":"apply_system_status","code":2,"seq":8})")["status"], "failed");
}

TEST_F(TunnelReports, UnusableSeqIsAppliedButNotRecorded) {
  // Starting at 10 makes the rows telling: if "3.0" or "\"1\"" were read as a number, the report
  // would be stale and dropped instead of applied.
  client_->last_event_seq = 10;
  for (const char* seq : {"-1", "3.0", "2.5", "\"1\"", "null", "[]", "-9223372036854775808"}) {
    // Reset on each round, so that "connecting" can only come from the report just sent.
    client_->vpn_status = "disconnected";
    std::string req = std::string(R"({"op":"apply_system_status","code":2,"seq":)") + seq + "}";
    EXPECT_EQ(vpn_after(req)["status"], "connecting") << seq;
    EXPECT_EQ(client_->last_event_seq, 10u) << seq;
  }
  client_->vpn_status = "disconnected";
  EXPECT_EQ(vpn_after(R"({"op":"apply_system_status","code":2})")["status"], "connecting");
  EXPECT_EQ(vpn_after(R"({"op":"apply_system_status","code":3,"seq":18446744073709551615})")["status"], "connected");
  // The counter holds the full unsigned 64-bit range; this is its largest value, which a signed
  // counter could not keep.
  EXPECT_EQ(client_->last_event_seq, 18446744073709551615u);
}

// Codes 1 to 5 each have a status and action of their own; the other codes tried here, like a
// missing or non-integer one, give "invalid" and "recover".
TEST_F(TunnelReports, StatusCodeTable) {
  const struct {
    const char* code;  // JSON text of "code", or nullptr for none
    const char* status;
    const char* action;
    bool connected;
    // The code as the client stored it, or -1 if none could be read. 4294967299 is 2^32 + 3 and
    // leaves 3; 9223372036854775807 has all its low 32 bits set and leaves -1. 9223372036854775808
    // no longer fits a signed 64-bit integer: its low bits are zero, so the -1 shows it is treated
    // as unreadable, not cut down.
    std::int32_t recorded;
  } cases[] = {
      {"1", "disconnected", "connect", false, 1},
      {"2", "connecting", "wait", false, 2},
      {"3", "connected", "disconnect", true, 3},
      {"4", "reasserting", "wait", false, 4},
      {"5", "disconnecting", "wait", false, 5},
      {"0", "invalid", "recover", false, 0},
      {"7", "invalid", "recover", false, 7},
      {"-3", "invalid", "recover", false, -3},
      {"\"3\"", "invalid", "recover", false, -1},
      {"3.0", "invalid", "recover", false, -1},
      {"true", "invalid", "recover", false, -1},
      {nullptr, "invalid", "recover", false, -1},
      // Only the low 32 bits of a 64-bit code count.
      {"4294967299", "connected", "disconnect", true, 3},
      {"-4294967295", "disconnected", "connect", false, 1},
      {"9223372036854775807", "invalid", "recover", false, -1},
      {"9223372036854775808", "invalid", "recover", false, -1},
  };
  // The requests carry no seq, so none can be stale, and each row overwrites what the one before
  // left.
  for (const auto& c : cases) {
    std::string req = R"({"op":"apply_system_status")";
    if (c.code) req += std::string(",\"code\":") + c.code;
    req += "}";
    json::Value vpn = vpn_after(req);
    SCOPED_TRACE(req);
    EXPECT_EQ(vpn["status"], c.status);
    EXPECT_EQ(vpn["primary_action"], c.action);
    EXPECT_EQ(vpn["connected"], c.connected);
    EXPECT_EQ(client_->system_status, c.recorded);
  }
}

TEST_F(TunnelReports, ConnectedSince) {
  // First report of the handle without a start time: connected, time unknown.
  json::Value vpn = vpn_after(R"({"op":"apply_system_status","code":3,"seq":1})");
  EXPECT_TRUE(vpn["connected"].get<bool>());
  EXPECT_TRUE(vpn["connected_since_ms"].is_null());
  EXPECT_TRUE(vpn_after(R"({"op":"apply_system_status","code":3,"seq":2,"connected_since_ms":0})")["connected_since_ms"]
                  .is_null());

  EXPECT_EQ(vpn_after(R"({"op":"apply_system_status","code":3,"seq":3,"connected_since_ms":1700000000123})")
                ["connected_since_ms"],
            1700000000123u);
  // Later connected reports without a usable time keep the known one.
  for (const char* since : {"0", "-5", "12.5", "\"9\"", "null"}) {
    std::string req = std::string(R"({"op":"apply_system_status","code":3,"connected_since_ms":)") + since + "}";
    // Zero, negative, fractional, string and null times all count as no time given, so the start
    // recorded with seq 3 survives each of them.
    EXPECT_EQ(vpn_after(req)["connected_since_ms"], 1700000000123u) << since;
  }
  // Leaving the connected state forgets it, even if a time came along.
  vpn = vpn_after(R"({"op":"apply_system_status","code":4,"connected_since_ms":1700000000999})");
  EXPECT_TRUE(vpn["connected_since_ms"].is_null());
  EXPECT_FALSE(client_->connected_since_ms);
  // Connected again, but the earlier start time does not come back; it stays unknown until a
  // report brings one.
  EXPECT_TRUE(vpn_after(R"({"op":"apply_system_status","code":3})")["connected_since_ms"].is_null());
}

TEST_F(TunnelReports, AnyAppliedStatusClearsOnlyTheNotActivatedBlocker) {
  // Even a code that maps to "invalid" or cannot be read clears the blocker, because the report
  // itself was applied. The blocker is set again on each round since the round before removed it.
  for (const char* code : {"2", "0", "\"x\""}) {
    set_not_activated();
    EXPECT_TRUE(vpn_after(std::string(R"({"op":"apply_system_status","code":)") + code + "}")["blocker"].is_null())
        << code;
  }

  // A stale report clears nothing.
  set_not_activated();
  client_->last_event_seq = 4;
  EXPECT_EQ(vpn_after(R"({"op":"apply_system_status","code":2,"seq":3})")["blocker"]["code"], "TUNNEL_NOT_ACTIVATED");

  // The failure replaces the not-activated blocker with its own, and the connected status that
  // follows must leave that one alone.
  json::Value failed = vpn_after(R"({"op":"report_tunnel_failure","message":"无法启动","seq":6})")["blocker"];
  json::Value vpn = vpn_after(R"({"op":"apply_system_status","code":3,"seq":7})");
  EXPECT_EQ(vpn["status"], "connected");
  EXPECT_EQ(vpn["blocker"], failed);

  // Lookalikes are not the not-activated blocker.
  client_->blocker = json::Value::object({{"code", "tunnel_not_activated"}});
  // The code is matched with its case, so the lowercase form stays in place.
  EXPECT_FALSE(vpn_after(R"({"op":"apply_system_status","code":1})")["blocker"].is_null());
}

TEST_F(TunnelReports, FailureReport) {
  const struct {
    const char* extra;  // JSON members after "op"
    // A missing message, or one that is not a string, gets the default text; an empty string is a
    // valid message and is kept as it is.
    const char* message;
  } cases[] = {
      {R"("seq":2)", "系统隧道没有建立"},
      {R"("message":"")", ""},
      {R"("message":"配置已失效")", "配置已失效"},
      {R"("message":7)", "系统隧道没有建立"},
      {R"("message":null)", "系统隧道没有建立"},
  };
  for (const auto& c : cases) {
    // Each row starts from a connected state with a start time, a system status and a different
    // blocker, so every value checked below must have been reset by the report.
    client_->connected = true;
    client_->connected_since_ms = 5;
    client_->system_status = 3;
    set_not_activated();
    std::string req = std::string(R"({"op":"report_tunnel_failure",)") + c.extra + "}";
    json::Value vpn = vpn_after(req);
    SCOPED_TRACE(req);
    EXPECT_EQ(vpn["status"], "failed");
    EXPECT_EQ(vpn["primary_action"], "recover");
    EXPECT_FALSE(vpn["connected"].get<bool>());
    EXPECT_TRUE(vpn["connected_since_ms"].is_null());
    // The blocker is replaced as a whole, with exactly these two members and nothing left of the
    // not-activated one.
    EXPECT_EQ(vpn["blocker"], json::Value::object({{"code", "TUNNEL_FAILED"}, {"message", c.message}}));
    EXPECT_EQ(client_->system_status, 0);
  }
  // "disconnect" ends the failure.
  EXPECT_TRUE(vpn_after(R"({"op":"disconnect"})")["blocker"].is_null());
}

}  // namespace
}  // namespace tvx::client
