// Service calls end to end: the core's own HTTPS client against the service
// stand-in, each answer shape turned into the error the user sees.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "client/client.h"
#include "proto/account.h"
#include "support/protoc.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace tvx::client {
namespace {

class RpcThroughService : public ::testing::Test {
 protected:
  // A failed ASSERT here ends only SetUp, but the test framework then skips the test body, so
  // tests may use client_ and svc_ without checking them.
  void SetUp() override {
    TVX_REQUIRE_SERVICE();
    ClientConfiguration cfg;
    cfg.data_dir = tmp_.path();
    cfg.app_version = "3.1.0";
    cfg.os_version = "Debian 12";
    auto c = Client::open_with_advanced_network(cfg);
    ASSERT_TRUE(c.ok()) << c.error();
    client_.emplace(std::move(*c));
    // Fixed identifiers that protoc cannot mistake for nested messages (a
    // random UUID text sometimes parses as one and is then not shown as text).
    client_->device_id = "ffffffff-ffff-4fff-bfff-fffffffffff1";
    client_->install_id = "ffffffff-ffff-4fff-bfff-fffffffffff2";
    svc_ = std::make_unique<support::ServiceStandIn>();
    ASSERT_TRUE(svc_->running());
  }

  // Puts the session straight into the client's memory without asking the service, so a test can
  // pick any uid and token.
  void sign_in_as(std::uint64_t uid, std::string token) {
    StoredSession s;
    s.uid = uid;
    s.token = std::move(token);
    client_->session = s;
  }

  // Lists the field numbers of a logged envelope in the order they were sent, so a missing,
  // repeated or misplaced field shows up in one comparison.
  static std::vector<int> wire_fields(const json::Value& entry) {
    std::vector<int> out;
    for (const auto& f : entry["envelope"]["wire"]) out.push_back(f[0].get<int>());
    return out;
  }

  ::tvx::testing::TempDir tmp_;
  std::optional<Client> client_;
  std::unique_ptr<support::ServiceStandIn> svc_;
};

TEST_F(RpcThroughService, SignUpThenSessionCall) {
  // The final false marks a call that needs no session, which is what lets a client that has just
  // been opened make it.
  auto anon = client_->call_rpc("signup.ActiveAnonymous", proto::AnonymousRegistRequest{}.encode(), false);
  ASSERT_TRUE(anon.ok()) << anon.error().code();
  auto reply = proto::AnonymousRegistResponse::decode(proto::ByteView(*anon));
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ(reply->ret, 0);
  // Both levels are optional and are dereferenced just below, so the test has to stop here if
  // either is absent.
  ASSERT_TRUE(reply->profile && reply->profile->token);
  const std::uint64_t uid = reply->profile->uid;
  sign_in_as(uid, *reply->profile->token);

  proto::Writer status;
  status.uint64(2, uid);
  auto st = client_->call_rpc("account.GetUserStatus", status.take(), true);
  ASSERT_TRUE(st.ok()) << st.error().code();
  auto profile = proto::GetUserStatusResponse::decode(proto::ByteView(*st));
  ASSERT_TRUE(profile.ok()) << profile.error();
  EXPECT_EQ(profile->profile->uid, uid);

  const auto signup = svc_->calls("signup.ActiveAnonymous");
  ASSERT_EQ(signup.size(), 1u);
  // Fields 2 and 3, the uid and token, are absent from a sign-up call. The session call further
  // down has all six.
  EXPECT_EQ(wire_fields(signup[0]), (std::vector<int>{1, 4, 5, 6}));
  EXPECT_EQ(signup[0]["request"]["kind"], 1);
  EXPECT_EQ(signup[0]["headers"]["user-agent"], "mac");
  EXPECT_EQ(signup[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(signup[0]["headers"]["host"], "localhost:443");

  const auto calls = svc_->calls("account.GetUserStatus");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(wire_fields(calls[0]), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(calls[0]["envelope"]["uid"], uid);
  EXPECT_EQ(calls[0]["envelope"]["token"], *reply->profile->token);
  EXPECT_EQ(calls[0]["request"]["uid"], uid);

  // The captured body, read by Python's form and base64 decoders and protoc.
  const std::string raw = support::protoc_decode_raw(support::rpcbody_bytes(calls[0]["body"].get<std::string>()));
  // The identifiers come from the client and the versions from the configuration given in SetUp.
  // The other values are fixed by the client and do not depend on the machine running the test.
  const std::string expect_dev = "6 {\n  1: \"" + client_->device_id +
                                 "\"\n  2: \"3.1.0\"\n  3: \"Debian 12\"\n  4: 21\n  5: 0\n  8: \"mac\"\n"
                                 "  9: \"cn\"\n  10: \"Macintosh\"\n  11: \"" +
                                 client_->install_id + "\"\n  13: \"Apple\"\n  14: 24\n}\n";
  EXPECT_EQ(raw.rfind("1: \"tolvex\"\n2: " + std::to_string(uid) + "\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("4: \"account.GetUserStatus\"\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find(expect_dev), std::string::npos) << raw;
}

TEST_F(RpcThroughService, NeedSessionSendsNothing) {
  // The request itself is complete, so the missing session is the only reason to refuse. The empty
  // log shows that the refusal is made locally.
  auto r = client_->call_rpc("account.GetAccessServer", proto::GetAccessServerRequest{1, false, ""}.encode(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "NEED_SESSION");
  EXPECT_TRUE(svc_->log().empty());
}

TEST_F(RpcThroughService, AnswerShapes) {
  sign_in_as(42, "tok");
  const char* net = "网络请求失败，请稍后重试。";
  // What matters is whether the end of the body can be known. The last chunk marks it, so a
  // missing close_notify is harmless there. A body that runs to the end of the stream has no other
  // mark, and without close_notify it could have been cut short, so it fails. In the last row 99
  // bytes are announced and only 2 are sent.
  struct Case {
    const char* name;
    const char* behaviour;  // the method's scenario entry
    const char* code;       // nullptr: the call succeeds
    const char* message;
  } cases[] = {
      {"plain", R"({})", nullptr, nullptr},
      {"chunked", R"({"chunked": true, "chunk_size": 5})", nullptr, nullptr},
      {"chunked, no close_notify", R"({"chunked": true, "close_notify": false})", nullptr, nullptr},
      {"to end of stream", R"({"no_content_length": true})", nullptr, nullptr},
      {"to end of stream, no close_notify", R"({"no_content_length": true, "close_notify": false})", "RPC_-1", net},
      {"proxy 210", R"({"proxy_ret": 210})", "RPC_210", "会员已到期。"},
      {"proxy 305", R"({"proxy_ret": 305})", "RPC_305", "当前地区暂不可用。"},
      {"proxy 429", R"({"proxy_ret": 429})", "RPC_429", "短信发送太频繁，请稍后再试。"},
      {"proxy unlisted", R"({"proxy_ret": 77})", "RPC_77", "暂时无法完成操作，请稍后重试。"},
      {"http 500", R"({"http_status": 500})", "RPC_-1", net},
      {"http 302", R"({"http_status": 302, "headers": {"Location": "https://localhost/"}})", "RPC_-1", net},
      {"html body", R"({"raw_body": "<html>busy</html>"})", "RPC_-1", net},
      {"result not base64", R"({"result": "CAA=\n"})", "RPC_-1", net},
      {"result of zero bytes", R"({"result": "AAAA"})", "RPC_-1", net},
      {"no code member", R"({"json": {"result": "CAA="}})", "RPC_-1", net},
      {"short body", R"({"raw_body": "{}", "headers": {"Content-Length": "99"}, "no_content_length": true})",
       "RPC_-1", net},
  };
  for (const auto& c : cases) {
    json::Value scenario = {{"methods", {{"account.GetAccessServer", json::Value::parse(c.behaviour)}}}};
    svc_->set_scenario(scenario);
    auto r = client_->call_rpc("account.GetAccessServer", proto::GetAccessServerRequest{42, false, ""}.encode(), true);
    if (!c.code) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().code();
      auto reply = proto::GetAccessServerResponse::decode(proto::ByteView(*r));
      ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error();
      // The server list is compared as well, so chunked and unsized bodies must be put together
      // correctly and not just accepted.
      EXPECT_EQ(reply->servers, std::vector<std::string>{"127.0.0.1:4433"}) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // The number of logged calls equals the number of rows, so failures such as a 500 or a short
  // body are not followed by a second try.
  EXPECT_EQ(svc_->calls("account.GetAccessServer").size(), std::size(cases));
}

// Takes the transport's full 8-second read timeout.
TEST_F(RpcThroughService, SilentPeer) {
  sign_in_as(42, "tok");
  svc_->set_scenario({{"methods", {{"account.LogoutDevice", {{"silent", true}}}}}});
  auto r = client_->call_rpc("account.LogoutDevice", proto::LogoutDeviceRequest{42}.encode(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "RPC_-1");
  EXPECT_EQ(r.error().message(), "网络请求失败，请稍后重试。");
  // The request did arrive, and exactly once: a timeout is reported to the caller and does not
  // cause a resend.
  EXPECT_EQ(svc_->calls("account.LogoutDevice").size(), 1u);
}

}  // namespace
}  // namespace tvx::client
