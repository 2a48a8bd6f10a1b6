// A service call as the commands make it: what is sent with and without a
// session, and the errors every failure turns into.
#include <gtest/gtest.h>

#include "client/rpc_call.h"
#include "common/base64.h"
#include "proto/envelope.h"
#include "support/protoc.h"

namespace tvx::client {
namespace {

using http::HttpResponse;

// Sits below call_service in place of the network: it keeps the last URL and body for decoding,
// drops the user agent, and gives the same answer however often it is called.
class FakeTransport final : public rpc::Transport {
 public:
  explicit FakeTransport(Result<HttpResponse> answer) : answer_(std::move(answer)) {}
  Result<HttpResponse> post_form(std::string_view url, std::string_view body, std::string_view) const override {
    ++calls;
    last_url = url;
    last_body = body;
    return answer_;
  }
  mutable int calls = 0;
  mutable std::string last_url, last_body;

 private:
  Result<HttpResponse> answer_;
};

// The payload is always the two bytes 08 00, itself a message with field 1 set to 0, so only the
// proxy result varies. The explicit length keeps the trailing NUL, which a plain C string would
// lose.
std::string answer_with(std::int32_t proxy_ret) {
  proto::Writer w;
  w.int32(1, proxy_ret);
  w.string(2, std::string_view("\x08\x00", 2));
  return R"({"code":0,"result":")" + base64::encode(proto::as_chars(proto::ByteView(w.bytes()))) + R"("})";
}

StoredSession session_of(std::uint64_t uid, std::string token) {
  StoredSession s;
  s.uid = uid;
  s.token = std::move(token);
  return s;
}

// The session goes in as a pointer, and null stands for not being signed in. The four texts before
// it reappear in the device message as fields 2, 3, 1 and 11.
RpcContext context(const rpc::Transport& t, const StoredSession* s) {
  return RpcContext{t, "https://api.example/rpcproxy", "1.0.0", "macOS 14.5", "dev-1", "inst-1", s};
}

TEST(CallService, NeedsSessionSendsNothing) {
  FakeTransport t(HttpResponse{200, answer_with(0)});
  // The last argument says that the method needs a session. Without one the call must stop before
  // the transport, which the call count of 0 below confirms.
  auto r = call_service(context(t, nullptr), "account.GetAccessServer", proto::Bytes{0x10, 1}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "NEED_SESSION");
  EXPECT_EQ(r.error().message(), "请先匿名登录");
  EXPECT_EQ(t.calls, 0);
}

TEST(CallService, SessionFieldsOnlyWhenNeeded) {
  const StoredSession s = session_of(99, "");
  FakeTransport t(HttpResponse{200, answer_with(0)});

  auto with = call_service(context(t, &s), "account.GetUserStatus", proto::Bytes{0x10, 99}, true);
  ASSERT_TRUE(with.ok());
  // The caller gets the payload bytes that answer_with put in field 2, still undecoded.
  EXPECT_EQ(*with, (proto::Bytes{0x08, 0x00}));
  EXPECT_EQ(t.last_url, "https://api.example/rpcproxy");
  // An empty token still goes out, with length 0.
  EXPECT_EQ(support::protoc_decode_raw(support::rpcbody_bytes(t.last_body))
                .rfind("1: \"tolvex\"\n2: 99\n3: \"\"\n4: \"account.GetUserStatus\"\n", 0),
            0u);

  // A sign-up call never carries the session, even when one exists.
  ASSERT_TRUE(call_service(context(t, &s), "signup.ActiveAnonymous", proto::Bytes{0x08, 1}, false).ok());
  const std::string raw = support::protoc_decode_raw(support::rpcbody_bytes(t.last_body));
  EXPECT_EQ(raw.rfind("1: \"tolvex\"\n4: \"signup.ActiveAnonymous\"\n", 0), 0u) << raw;
  // The device message is looked for anywhere in the text because the request in field 5 comes
  // before it.
  EXPECT_NE(raw.find("  1: \"dev-1\"\n  2: \"1.0.0\"\n  3: \"macOS 14.5\"\n  4: 21\n  5: 0\n  8: \"mac\"\n  9: \"cn\"\n"
                     "  10: \"Macintosh\"\n  11: \"inst-1\"\n  13: \"Apple\"\n  14: 24\n"),
            std::string::npos)
      << raw;
}

TEST(CallService, FailuresBecomeRpcCodes) {
  // A session must exist here, or each row would end as NEED_SESSION before its answer was ever
  // used.
  const StoredSession s = session_of(1, "t");
  // Local failures, whatever their cause, share RPC_-1 and one text. A proxy refusal keeps its
  // number in the code, even for 1, which has no text of its own and gets the general one.
  struct Case {
    const char* name;
    Result<HttpResponse> answer;
    const char* code;
    const char* message;
  } cases[] = {
      {"transport", fail("connection refused (os error 111)"), "RPC_-1", "网络请求失败，请稍后重试。"},
      {"http 500", HttpResponse{500, answer_with(0)}, "RPC_-1", "网络请求失败，请稍后重试。"},
      {"http 301", HttpResponse{301, ""}, "RPC_-1", "网络请求失败，请稍后重试。"},
      {"204 empty", HttpResponse{204, ""}, "RPC_-1", "网络请求失败，请稍后重试。"},
      {"not json", HttpResponse{200, "<html>"}, "RPC_-1", "网络请求失败，请稍后重试。"},
      {"proxy 210", HttpResponse{200, answer_with(210)}, "RPC_210", "会员已到期。"},
      {"proxy -4", HttpResponse{200, answer_with(-4)}, "RPC_-4", "请求超时，请稍后重试。"},
      {"proxy 1", HttpResponse{200, answer_with(1)}, "RPC_1", "暂时无法完成操作，请稍后重试。"},
  };
  for (auto& c : cases) {
    FakeTransport t(c.answer);
    auto r = call_service(context(t, &s), "account.GetAccessServer", {}, true);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // The reply shows only code and message, never the transport's text.
    EXPECT_EQ(r.error().to_json().size(), 2u) << c.name;
  }
}

TEST(RpcError, MethodResultCodes) {
  // A refusal inside the method's reply has the plain code "RPC" and puts the number in rpc_code.
  // A refusal by the proxy puts it in the code itself, as in "RPC_210" above, so the two can be
  // told apart.
  EXPECT_EQ(json::write_compact(rpc_error(207).to_json()),
            R"({"code":"RPC","message":"此账号已达到登录设备上限。请在已登录的手机上退出 Tolvex 账号，再重试。","rpc_code":207})");
  // An unlisted number falls back to the general text but is still reported unchanged in rpc_code.
  EXPECT_EQ(json::write_compact(rpc_error(-5).to_json()),
            R"({"code":"RPC","message":"暂时无法完成操作，请稍后重试。","rpc_code":-5})");
}

}  // namespace
}  // namespace tvx::client
