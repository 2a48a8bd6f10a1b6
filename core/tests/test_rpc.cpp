// The RPC envelope as the service reads it, and every way an answer can fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "domain/error_text.h"
#include "proto/envelope.h"
#include "rpc/rpc.h"
#include "support/protoc.h"

namespace tvx::rpc {
namespace {

using http::HttpResponse;

// Records what it is asked to send and answers with a canned result.
class RecordingTransport final : public Transport {
 public:
  // The answer is a Result, so a test can hand in either an HTTP response or a transport failure
  // made with fail().
  explicit RecordingTransport(Result<HttpResponse> answer) : answer_(std::move(answer)) {}
  // The interface makes this method const, which is why the recorded fields are mutable. They are
  // strings rather than views, so a test can still read them after the caller's buffers are gone.
  Result<HttpResponse> post_form(std::string_view url, std::string_view body,
                                 std::string_view user_agent) const override {
    ++calls;
    last_url = url;
    last_body = body;
    last_agent = user_agent;
    return answer_;
  }
  mutable int calls = 0;
  mutable std::string last_url, last_body, last_agent;

 private:
  Result<HttpResponse> answer_;
};

// Builds the JSON body around an envelope. The base64 alphabet has no quote or backslash, so the
// text can be joined in without JSON escaping.
std::string proxy_answer(const proto::Bytes& envelope) {
  std::string b64 = base64::encode(proto::as_chars(proto::ByteView(envelope)));
  return R"({"code":0,"result":")" + b64 + R"("})";
}

// Field 1 carries the proxy's result and is written even when it is 0, since an envelope without
// it is refused. For the payload, nullopt leaves field 2 out altogether, while empty Bytes writes
// it with length 0.
proto::Bytes envelope(std::int32_t ret, std::optional<proto::Bytes> payload) {
  proto::Writer w;
  w.int32(1, ret);
  if (payload) w.string(2, proto::ByteView(*payload));
  return w.take();
}

// The arguments do not follow the field order: in the decoded envelope they come out as fields 2,
// 3, 1 and 11 of the device message.
proto::DevInfo sample_device() { return mac_dev_info("2.3.4", "Linux 6.1", "dev-uuid-1", "inst-uuid-2"); }

TEST(FormEncode, EscapesAllButUnreserved) {
  // A form decoder reads a bare plus as a space, so plus has to become %2B and a space is written
  // as %20. Text outside ASCII is escaped byte by byte, which gives three escapes for the one
  // Chinese character.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"AZaz09-._", "AZaz09-._"},
      {"a+b/c=", "a%2Bb%2Fc%3D"},
      {"~ !*'()", "%7E%20%21%2A%27%28%29"},
      {"\n\r%&", "%0A%0D%25%26"},
      {"线", "%E7%BA%BF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_encode(in), out) << in;
  // The length is given because the NUL would otherwise end the string. The 0xff byte shows that a
  // char which may be negative still gives exactly two hex digits.
  EXPECT_EQ(form_encode(std::string_view("\0\xff", 2)), "%00%FF");
}

TEST(Envelope, SessionCallAsOutsideToolsReadIt) {
  RecordingTransport t(HttpResponse{200, proxy_answer(envelope(0, proto::Bytes{}))});
  // The uid is above 2^32, so a cut to 32 bits would show in the decoded text. The token holds
  // characters special to base64 and to forms, and must come back unchanged. The request bytes 10
  // 2a are field 2 with the varint 42.
  auto r = call(t, endpoint_url("api.example"), kUserAgent, 12345678901ull, std::string("tok/en+=="),
                "account.GetUserStatus", proto::Bytes{0x10, 0x2a}, sample_device());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(t.calls, 1);
  EXPECT_EQ(t.last_url, "https://api.example/rpcproxy");
  EXPECT_EQ(t.last_agent, "mac");
  ASSERT_EQ(t.last_body.rfind("rpcbody=", 0), 0u);
  // The search starts at 8, just past "rpcbody=", so the equals sign of the form itself is not
  // counted. Beyond it, base64's own plus, slash and padding must all have been escaped.
  EXPECT_EQ(t.last_body.find_first_of("+/=", 8), std::string::npos) << t.last_body;

  const auto bytes = support::rpcbody_bytes(t.last_body);
  // Raw decoding uses no schema and prints fields in wire order, so this one comparison fixes
  // numbers, order and values. It also requires the zero in device field 5 to be sent rather than
  // dropped as a default.
  EXPECT_EQ(support::protoc_decode_raw(bytes),
            "1: \"tolvex\"\n"
            "2: 12345678901\n"
            "3: \"tok/en+==\"\n"
            "4: \"account.GetUserStatus\"\n"
            "5 {\n  2: 42\n}\n"
            "6 {\n"
            "  1: \"dev-uuid-1\"\n"
            "  2: \"2.3.4\"\n"
            "  3: \"Linux 6.1\"\n"
            "  4: 21\n"
            "  5: 0\n"
            "  8: \"mac\"\n"
            "  9: \"cn\"\n"
            "  10: \"Macintosh\"\n"
            "  11: \"inst-uuid-2\"\n"
            "  13: \"Apple\"\n"
            "  14: 24\n"
            "}\n");
}

TEST(Envelope, SignUpCallCarriesNoAccountFields) {
  RecordingTransport t(HttpResponse{200, proxy_answer(envelope(0, proto::Bytes{}))});
  ASSERT_TRUE(call(t, endpoint_url("h"), kUserAgent, std::nullopt, std::nullopt, "signup.ActiveAnonymous",
                   proto::Bytes{0x08, 0x01}, sample_device())
                  .ok());
  // With nullopt for both uid and token, fields 2 and 3 must be absent, not sent as zero or empty.
  // The rfind at position 0 is a prefix test and stops where the device message opens.
  const std::string decoded = support::protoc_decode_raw(support::rpcbody_bytes(t.last_body));
  EXPECT_EQ(decoded.rfind("1: \"tolvex\"\n4: \"signup.ActiveAnonymous\"\n5 {\n  1: 1\n}\n6 {\n", 0), 0u) << decoded;

  // An empty token is still sent, with length 0.
  const std::string body = request_body(7, std::string(), "account.LogoutDevice", {}, sample_device());
  const auto env = support::rpcbody_bytes(body);
  EXPECT_EQ(support::protoc_decode_raw(env).rfind("1: \"tolvex\"\n2: 7\n3: \"\"\n4: \"account.LogoutDevice\"\n5: \"\"\n", 0), 0u);
}

TEST(InterpretHttp, ChecksInOrder) {
  const std::string ok_payload = proxy_answer(envelope(0, proto::Bytes{1, 2, 3}));
  // Rows with a bad status but a good body show that the status is checked first. "CAA=" decodes
  // to 08 00, a proxy result of 0, so it passes. "CAB=" would give the same two bytes but leaves
  // the unused bits at 01, and strict decoding refuses it. "AAAA" is valid base64 for three zero
  // bytes, and fails only when the first is read as a field tag.
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    const char* message;  // nullptr: success
    // Failures found while reading the answer give -1. Once the envelope is readable, a non-zero
    // proxy result is passed on as the code, as with 210 and -4.
    std::int32_t code;
  } cases[] = {
      {"199", 199, ok_payload, "http status 199", -1},
      {"300", 300, ok_payload, "http status 300", -1},
      {"301 redirect", 301, "", "http status 301", -1},
      {"500", 500, ok_payload, "http status 500", -1},
      {"200", 200, ok_payload, nullptr, 0},
      {"299", 299, ok_payload, nullptr, 0},
      {"204 empty", 204, "", "rpc body is not json", -1},
      {"not utf-8", 200, "{\"code\":0,\"result\":\"\xff\"}", "rpc body is not utf-8", -1},
      {"html", 200, "<html></html>", "rpc body is not json", -1},
      {"trailing data", 200, ok_payload + "x", "rpc body is not json", -1},
      {"array", 200, "[1]", "rpc json is not an object", -1},
      {"string", 200, "\"x\"", "rpc json is not an object", -1},
      {"no code", 200, R"({"result":"CAA="})", "rpcFail", -1},
      {"code null counts", 200, R"({"code":null,"result":"CAA="})", nullptr, 0},
      {"code text counts", 200, R"({"code":"boom","result":"CAA="})", nullptr, 0},
      {"no result", 200, R"({"code":0})", "rpcFail", -1},
      {"empty result", 200, R"({"code":0,"result":""})", "rpcFail", -1},
      {"numeric result", 200, R"({"code":0,"result":8})", "rpcFail", -1},
      {"trailing newline", 200, R"({"code":0,"result":"CAA=\n"})", "result is not base64", -1},
      {"missing pad", 200, R"({"code":0,"result":"CAA"})", "result is not base64", -1},
      {"extra pad", 200, R"({"code":0,"result":"CAA=="})", "result is not base64", -1},
      {"trailing bits", 200, R"({"code":0,"result":"CAB="})", "result is not base64", -1},
      {"three zero bytes", 200, R"({"code":0,"result":"AAAA"})", "field number 0", -1},
      {"no proxy ret", 200, proxy_answer(proto::Bytes{0x12, 0x00}), "proxy ret missing", -1},
      {"proxy ret 210", 200, proxy_answer(envelope(210, proto::Bytes{1})), "rpcFail", 210},
      {"proxy ret -4", 200, proxy_answer(envelope(-4, std::nullopt)), "rpcFail", -4},
  };
  for (const auto& c : cases) {
    auto r = interpret_http(HttpResponse{c.status, c.body});
    // Success rows check only that the answer is accepted; the returned bytes are compared in the
    // Payload test.
    if (!c.message) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
  }
}

TEST(InterpretHttp, Payload) {
  // The result is the content of field 2 alone, with the JSON, the base64 and the envelope
  // removed.
  auto r = interpret_http(HttpResponse{200, proxy_answer(envelope(0, proto::Bytes{9, 8}))});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (proto::Bytes{9, 8}));
  // No payload field: an empty reply, which the method decoder then refuses.
  auto empty = interpret_http(HttpResponse{200, proxy_answer(envelope(0, std::nullopt))});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(Call, TransportFailureIsMinusOne) {
  RecordingTransport t(fail("connection refused (os error 111)"));
  auto r = call(t, endpoint_url("h"), kUserAgent, 1, std::string("t"), "account.GetAccessServer", {}, sample_device());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "connection refused (os error 111)");
  EXPECT_EQ(r.error().code, -1);

  // Here the transport succeeds and the proxy refuses, so the code is the proxy's 207 and not the
  // -1 used for a failed transport.
  RecordingTransport denied(HttpResponse{200, proxy_answer(envelope(207, std::nullopt))});
  auto d = call(denied, endpoint_url("h"), kUserAgent, 1, std::string("t"), "m", {}, sample_device());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code, 207);
}

TEST(ErrorText, Table) {
  // Different codes may share a text, as 101 and 303 or 411 and 429 do, so a text cannot be mapped
  // back to its code.
  const std::pair<std::int32_t, const char*> cases[] = {
      {-4, "请求超时，请稍后重试。"},
      {-1, "网络请求失败，请稍后重试。"},
      {0, "操作成功"},
      {2, "服务器暂时无法响应，请稍后重试。"},
      {3, "请检查输入后重试。"},
      {4, "当前账号没有执行此操作的权限。"},
      {5, "没有找到对应记录。"},
      {6, "对应记录已存在。"},
      {101, "此设备类型暂不受支持。"},
      {102, "请更新 Tolvex 后重试。"},
      {201, "密码不正确，请检查后重试。"},
      {202, "此账号无法登录。请联系 Tolvex 客服。"},
      {203, "此账号暂时无法登录，请稍后重试。"},
      {204, "尝试次数过多，请稍后再试。"},
      {205, "操作太频繁，请稍后再试。"},
      {206, "安全验证未通过，请重试。"},
      {207, "此账号已达到登录设备上限。请在已登录的手机上退出 Tolvex 账号，再重试。"},
      {208, "登录已失效，请重新登录。"},
      {209, "验证码已过期，请重新获取。"},
      {210, "会员已到期。"},
      {301, "这台设备注册的账号已达上限。"},
      {302, "请输入有效的邮箱地址。"},
      {303, "此设备类型暂不受支持。"},
      {304, "无法识别此设备，请重新打开 Tolvex 后重试。"},
      {305, "当前地区暂不可用。"},
      {410, "短信验证码不正确，请检查后重试。"},
      {411, "短信发送太频繁，请稍后再试。"},
      {429, "短信发送太频繁，请稍后再试。"},
      {4002, "暂时无法验证购买，请稍后恢复购买。"},
      {5001, "配置已是最新。"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(domain::error_text(code), text) << code;
  const char* fallback = "暂时无法完成操作，请稍后重试。";
  // Most of these sit right beside a listed code, such as 100 before 101 and 211 after 210, so a
  // lookup by range instead of exact value would fail. The two extremes cover the ends of the
  // type.
  for (std::int32_t code : {-5, -3, -2, 1, 7, 100, 103, 200, 211, 300, 306, 409, 412, 428, 430, 4001, 5002,
                            INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(domain::error_text(code), fallback) << code;
  }
}

}  // namespace
}  // namespace tvx::rpc
