// Service messages on the wire: the readers' error texts reach users as PROTO
// messages, and the encodings must be what any protobuf peer reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proto/account.h"
#include "proto/dev_info.h"
#include "proto/envelope.h"
#include "proto/wire.h"
#include "support/protoc.h"

namespace tvx::proto {
namespace {

using support::protoc_decode_raw;
using support::protoc_encode;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes len_field(std::uint32_t field, const Bytes& body) {
  Writer w;
  w.string(field, ByteView(body));
  return w.take();
}

Bytes varint_field(std::uint32_t field, std::uint64_t v) {
  Writer w;
  w.uint64(field, v);
  return w.take();
}

Bytes minimal_profile() {
  return cat({varint_field(1, 7), varint_field(4, 0), varint_field(5, 99)});
}

TEST(Wire, WriterVarints) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, B({0x00})},
      {1, B({0x01})},
      {127, B({0x7f})},
      {128, B({0x80, 0x01})},
      {300, B({0xac, 0x02})},
      {0xFFFFFFFFull, B({0xff, 0xff, 0xff, 0xff, 0x0f})},
      {1ull << 63, B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {~0ull, B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  for (const auto& c : cases) {
    Writer w;
    w.varint(c.value);
    EXPECT_EQ(w.bytes(), c.bytes) << c.value;
    std::size_t pos = 0;
    auto back = read_varint(ByteView(c.bytes), pos);
    ASSERT_TRUE(back.ok()) << c.value;
    EXPECT_EQ(*back, c.value);
    EXPECT_EQ(pos, c.bytes.size());
  }
}

TEST(Wire, WriterFieldKinds) {
  Writer w;
  w.int32(4, -1);
  w.boolean(3, true);
  w.string(300, std::string_view("ab"));
  w.uint64(1, 5);
  EXPECT_EQ(w.bytes(), cat({B({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
                             B({0x18, 0x01}), B({0xe2, 0x12, 0x02, 'a', 'b'}), B({0x08, 0x05})}));
}

TEST(Wire, ReadVarintErrors) {
  struct Case {
    Bytes in;
    std::size_t start;
    const char* error;
  } cases[] = {
      {B({}), 0, "truncated varint"},
      {B({0x01}), 1, "truncated varint"},
      {B({0x80}), 0, "truncated varint"},
      {B({0xff, 0xff}), 0, "truncated varint"},
      // Tenth byte above 1, with or without a continuation bit.
      {B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x01}), 0, "varint exceeds 64 bits"},
      {B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}), 0, "varint exceeds 64 bits"},
  };
  for (const auto& c : cases) {
    std::size_t pos = c.start;
    auto r = read_varint(ByteView(c.in), pos);
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(c.in);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Wire, ReadText) {
  EXPECT_EQ(*read_text(view("线路")), "线路");
  EXPECT_EQ(*read_text(ByteView()), "");
  auto bad = read_text(ByteView(B({'a', 0xff})));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid utf-8");
}

// Framing errors are the same for every decoder; they come before any
// missing-field check.
TEST(Wire, FramingErrorsInEveryDecoder) {
  const Bytes ret0 = varint_field(1, 0);
  struct Case {
    const char* name;
    Bytes in;
    const char* error;
  } cases[] = {
      {"key varint truncated", cat({ret0, B({0x80})}), "truncated varint"},
      {"value varint truncated", B({0x08, 0x80}), "truncated varint"},
      {"key of 2^32", cat({ret0, B({0x80, 0x80, 0x80, 0x80, 0x10, 0x00})}), "field number exceeds 29 bits"},
      {"field 0 mid message", cat({ret0, B({0x00, 0x00}), ret0}), "field number 0"},
      {"field 0 wire type 2", B({0x02, 0x00}), "field number 0"},
      {"group start", cat({ret0, B({0x0b})}), "unsupported wire type 3"},
      {"group end", B({0x0c}), "unsupported wire type 4"},
      {"wire type 6", B({0x0e}), "unsupported wire type 6"},
      {"wire type 7", B({0x0f}), "unsupported wire type 7"},
      {"fixed64 short", cat({ret0, B({0x49, 1, 2, 3, 4, 5, 6, 7})}), "truncated 64-bit"},
      {"fixed32 short", cat({ret0, B({0x4d, 1, 2, 3})}), "truncated 32-bit"},
      {"length past end", cat({ret0, B({0x4a, 0x03, 'a', 'b'})}), "truncated bytes"},
      {"length of 2^63", cat({ret0, B({0x4a, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})}),
       "truncated bytes"},
  };
  using Decode = std::function<std::string(ByteView)>;
  auto err = [](auto r) { return r.ok() ? std::string("<ok>") : r.error(); };
  const std::pair<const char*, Decode> decoders[] = {
      {"ProxyResponse", [&](ByteView b) { return err(ProxyResponse::decode(b)); }},
      {"AnonymousRegistResponse", [&](ByteView b) { return err(AnonymousRegistResponse::decode(b)); }},
      {"SignupSendSmsCodeResponse", [&](ByteView b) { return err(SignupSendSmsCodeResponse::decode(b)); }},
      {"SignupBySmsCodeResponse", [&](ByteView b) { return err(SignupBySmsCodeResponse::decode(b)); }},
      {"GetAccessServerResponse", [&](ByteView b) { return err(GetAccessServerResponse::decode(b)); }},
      {"LogoutDeviceResponse", [&](ByteView b) { return err(LogoutDeviceResponse::decode(b)); }},
  };
  for (const auto& c : cases) {
    for (const auto& [name, decode] : decoders) {
      EXPECT_EQ(decode(ByteView(c.in)), c.error) << c.name << " / " << name;
    }
  }
}

TEST(ProxyResponseDecode, Cases) {
  const Bytes neg1_10 = B({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
  const Bytes neg1_5 = B({0x08, 0xff, 0xff, 0xff, 0xff, 0x0f});
  struct Case {
    const char* name;
    Bytes in;
    const char* error;  // nullptr: decodes
    std::int32_t ret;
    std::optional<Bytes> payload;
  } cases[] = {
      {"empty", B({}), "proxy ret missing", 0, {}},
      {"three zero bytes", B({0, 0, 0}), "field number 0", 0, {}},
      {"ret only", varint_field(1, 0), nullptr, 0, {}},
      {"ret twice keeps last", cat({varint_field(1, 5), varint_field(1, 210)}), nullptr, 210, {}},
      {"ten-byte -1", neg1_10, nullptr, -1, {}},
      {"five-byte 2^32-1", neg1_5, nullptr, -1, {}},
      {"ret as bytes is missing", len_field(1, B({0})), "proxy ret missing", 0, {}},
      {"payload", cat({varint_field(1, 0), len_field(2, B({1, 2}))}), nullptr, 0, B({1, 2})},
      {"empty payload", cat({len_field(2, B({})), varint_field(1, 0)}), nullptr, 0, B({})},
      {"payload as varint dropped", cat({varint_field(1, 0), varint_field(2, 9)}), nullptr, 0, {}},
      {"unknown fixed64 field 9", cat({B({0x49, 1, 2, 3, 4, 5, 6, 7, 8}), varint_field(1, 3)}), nullptr, 3, {}},
      {"unknown fixed32 and text", cat({B({0x55, 1, 2, 3, 4}), len_field(7, B({0xff})), varint_field(1, 0)}),
       nullptr, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = ProxyResponse::decode(ByteView(c.in));
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->ret, c.ret) << c.name;
    EXPECT_EQ(r->payload, c.payload) << c.name;
  }
}

// The account record is always nested; its errors surface through the reply.
TEST(UserProfileDecode, ThroughReplies) {
  const Bytes ret0 = varint_field(1, 0);
  struct Case {
    const char* name;
    Bytes profile;
    const char* error;
  } cases[] = {
      {"zero length", B({}), "uid missing"},
      {"uid only", varint_field(1, 7), "user_status missing"},
      {"no expiretime", cat({varint_field(1, 7), varint_field(4, 1)}), "expiretime missing"},
      {"order of checks", varint_field(5, 1), "uid missing"},
      {"uid as bytes", cat({len_field(1, B({7})), varint_field(4, 0), varint_field(5, 1)}), "uid missing"},
      {"unused text bad utf-8", cat({minimal_profile(), len_field(6, B({0xc3}))}), "invalid utf-8"},
      {"token bad utf-8", cat({len_field(2, B({0xff})), minimal_profile()}), "invalid utf-8"},
      {"unknown fields skipped",
       cat({varint_field(7, 1), len_field(7, B({0xff})), B({0x41, 1, 2, 3, 4, 5, 6, 7, 8}), minimal_profile()}),
       nullptr},
      {"text field as varint dropped", cat({varint_field(13, 1), minimal_profile()}), nullptr},
  };
  for (const auto& c : cases) {
    const Bytes sms = cat({ret0, len_field(2, c.profile)});
    const Bytes access = cat({ret0, len_field(4, c.profile)});
    auto a = SignupBySmsCodeResponse::decode(ByteView(sms));
    auto b = GetAccessServerResponse::decode(ByteView(access));
    auto d = AnonymousRegistResponse::decode(ByteView(sms));
    if (c.error) {
      ASSERT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.error(), c.error) << c.name;
      ASSERT_FALSE(b.ok()) << c.name;
      EXPECT_EQ(b.error(), c.error) << c.name;
      ASSERT_FALSE(d.ok()) << c.name;
      EXPECT_EQ(d.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(a.ok() && b.ok() && d.ok()) << c.name;
    }
  }
}

TEST(UserProfileDecode, AllFields) {
  Writer w;
  w.uint64(1, 1234567890123ull);
  w.string(2, std::string_view("tok"));
  w.uint64(3, 3);
  w.int32(4, 2);
  w.uint64(5, 1700000000);
  w.string(6, std::string_view("six"));
  w.uint64(11, 11);
  w.int32(12, -12);
  w.string(13, std::string_view("a@b.c"));
  w.string(14, std::string_view("十四"));
  w.string(15, std::string_view(""));
  w.int32(16, 86);
  w.uint64(17, 13800138000ull);
  w.int32(18, 2);
  auto p = UserProfile::decode(ByteView(w.bytes()));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->uid, 1234567890123ull);
  EXPECT_EQ(p->token, "tok");
  EXPECT_EQ(p->ext3, 3u);
  EXPECT_EQ(p->user_status, 2);
  EXPECT_EQ(p->expiretime, 1700000000u);
  EXPECT_EQ(p->ext6, "six");
  EXPECT_EQ(p->ext11, 11u);
  EXPECT_EQ(p->ext12, -12);
  EXPECT_EQ(p->email, "a@b.c");
  EXPECT_EQ(p->ext14, "十四");
  EXPECT_EQ(p->ext15, "");
  EXPECT_EQ(p->country_code, 86);
  EXPECT_EQ(p->phone, 13800138000ull);
  EXPECT_EQ(p->vip_type, 2);

  auto bare = UserProfile::decode(ByteView(minimal_profile()));
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->token || bare->email || bare->phone || bare->vip_type || bare->country_code);
}

TEST(ReplyDecode, MethodReplies) {
  // Empty replies: each lacks its result code.
  EXPECT_EQ(AnonymousRegistResponse::decode({}).error(), "ret missing");
  EXPECT_EQ(SignupSendSmsCodeResponse::decode({}).error(), "ret missing");
  EXPECT_EQ(GetUserStatusResponse::decode({}).error(), "ret missing");
  EXPECT_EQ(GetAccessServerResponse::decode({}).error(), "ret missing");
  EXPECT_EQ(LogoutDeviceResponse::decode({}).error(), "ret missing");
  // A nested error wins over the reply's own missing ret.
  EXPECT_EQ(SignupBySmsCodeResponse::decode(ByteView(len_field(2, B({})))).error(), "uid missing");

  Writer anon;
  anon.int32(1, 0);
  anon.string(2, ByteView(minimal_profile()));
  anon.string(3, std::string_view("pw"));
  auto a = AnonymousRegistResponse::decode(ByteView(anon.bytes()));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->profile->uid, 7u);
  EXPECT_EQ(a->password, "pw");

  Writer sms;
  sms.int32(1, 411);
  sms.int32(2, 60);
  auto s = SignupSendSmsCodeResponse::decode(ByteView(sms.bytes()));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ret, 411);
  EXPECT_EQ(s->delay, 60);

  // Later profile replaces an earlier one.
  Writer two;
  two.int32(1, 0);
  two.string(2, ByteView(minimal_profile()));
  two.string(2, ByteView(cat({varint_field(1, 8), varint_field(4, 2), varint_field(5, 1)})));
  auto t = GetUserStatusResponse::decode(ByteView(two.bytes()));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->profile->uid, 8u);
  EXPECT_EQ(t->profile->user_status, 2);

  Writer out;
  out.int32(1, -3);
  auto l = LogoutDeviceResponse::decode(ByteView(out.bytes()));
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->ret, -3);
}

TEST(ReplyDecode, AccessServersKeepOrderAndDuplicates) {
  Writer w;
  w.string(2, std::string_view("b.example:1"));
  w.int32(1, 0);
  w.string(2, std::string_view("a.example:2"));
  w.string(2, std::string_view("b.example:1"));
  w.uint64(5, 77);           // unknown, skipped
  w.string(3, std::string_view("x"));  // known, wrong wire type, dropped
  w.string(2, std::string_view(""));
  auto r = GetAccessServerResponse::decode(ByteView(w.bytes()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->servers, (std::vector<std::string>{"b.example:1", "a.example:2", "b.example:1", ""}));
  EXPECT_FALSE(r->ext3);
  EXPECT_FALSE(r->profile);

  Writer bad;
  bad.int32(1, 0);
  bad.string(2, ByteView(B({0xe4, 0xb8})));
  EXPECT_EQ(GetAccessServerResponse::decode(ByteView(bad.bytes())).error(), "invalid utf-8");
}

// Bytes from protoc's own encoder, negative numbers and all.
TEST(ReplyDecode, ReadsProtocEncodedReplies) {
  const Bytes access = protoc_encode("service_test.proto", "AccessReply", R"(
    ret: -7
    servers: "10.0.0.1:443"
    servers: "接入.example:8443"
    extra: -1
    profile { uid: 18446744073709551615 token: "t" user_status: -2 expiretime: 4102444800
              email: "x@y" country_code: 852 phone: 98765432 vip_type: 3 }
    unknown_fixed: 1
    unknown_fixed32: 2
  )");
  auto r = GetAccessServerResponse::decode(ByteView(access));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->ret, -7);
  EXPECT_EQ(r->servers, (std::vector<std::string>{"10.0.0.1:443", "接入.example:8443"}));
  EXPECT_EQ(r->ext3, -1);
  ASSERT_TRUE(r->profile);
  EXPECT_EQ(r->profile->uid, ~0ull);
  EXPECT_EQ(r->profile->user_status, -2);
  EXPECT_EQ(r->profile->expiretime, 4102444800u);
  EXPECT_EQ(r->profile->country_code, 852);
  EXPECT_EQ(r->profile->phone, 98765432u);
  EXPECT_EQ(r->profile->vip_type, 3);

  // Lengths past one varint byte, nested twice.
  const std::string long_email(300, 'e');
  const Bytes nested = protoc_encode("service_test.proto", "AccessReply",
                                     "ret: 0 profile { uid: 1 user_status: 0 expiretime: 0 email: \"" + long_email +
                                         "\" }");
  auto n = GetAccessServerResponse::decode(ByteView(nested));
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n->profile->email, long_email);

  const Bytes proxy = protoc_encode("service_test.proto", "ProxyReply", "ret: 210 payload: \"\\001\\002\"");
  auto p = ProxyResponse::decode(ByteView(proxy));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->ret, 210);
  EXPECT_EQ(p->payload, B({1, 2}));
}

TEST(Encode, DevInfoNegativeDevtype) {
  DevInfo d;
  d.devtype = -1;
  const Bytes e = d.encode();
  // Fields 1-3 are empty texts: 0a 00 12 00 1a 00.
  EXPECT_EQ(e, cat({B({0x0a, 0x00, 0x12, 0x00, 0x1a, 0x00}),
                    B({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), B({0x28, 0x00})}));
}

TEST(Encode, RequestsAsProtocReadsThem) {
  DevInfo d;
  d.devuuid = "dev";
  d.cliver = "1.0.0";
  d.osver = "Linux 6.1";
  d.devtype = 21;
  d.nettype = 0;
  d.platform = "mac";
  d.region = "cn";
  d.model = "Macintosh";
  d.install_id = "inst";
  d.maker = "Apple";
  d.ext14 = 24;
  EXPECT_EQ(protoc_decode_raw(d.encode()),
            "1: \"dev\"\n2: \"1.0.0\"\n3: \"Linux 6.1\"\n4: 21\n5: 0\n8: \"mac\"\n9: \"cn\"\n"
            "10: \"Macintosh\"\n11: \"inst\"\n13: \"Apple\"\n14: 24\n");

  struct Case {
    const char* name;
    Bytes bytes;
    const char* decoded;
  } cases[] = {
      {"anonymous", AnonymousRegistRequest{}.encode(), "1: 1\n"},
      {"sms code without captcha", SignupSendSmsCodeRequest{86, 13800138000ull, {}, {}}.encode(),
       "1: 86\n2: 13800138000\n"},
      {"sms code with captcha", SignupSendSmsCodeRequest{-1, 0, "tk", ""}.encode(),
       "1: 18446744073709551615\n2: 0\n3: \"tk\"\n4: \"\"\n"},
      {"sms sign-in", SignupBySmsCodeRequest{852, 98765432, "0042"}.encode(),
       "1: 852\n2: 98765432\n3: \"0042\"\n"},
      {"access server, empty city", GetAccessServerRequest{9, false, ""}.encode(), "2: 9\n3: 0\n4: \"\"\n"},
      {"access server, bare", GetAccessServerRequest{9, {}, {}}.encode(), "2: 9\n"},
      {"access server, city", GetAccessServerRequest{1, true, "东京"}.encode(),
       "2: 1\n3: 1\n4: \"\\344\\270\\234\\344\\272\\254\"\n"},
      {"logout", LogoutDeviceRequest{77}.encode(), "2: 77\n3: 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(protoc_decode_raw(c.bytes), c.decoded) << c.name;
}

TEST(Encode, ProxyRequestFieldsInOrder) {
  ProxyRequest with;
  with.app = "tolvex";
  with.uid = 42;
  with.token = "";
  with.method = "account.GetUserStatus";
  with.request = B({0x10, 0x2a});
  with.dev.devuuid = "d";
  EXPECT_EQ(protoc_decode_raw(with.encode()),
            "1: \"tolvex\"\n2: 42\n3: \"\"\n4: \"account.GetUserStatus\"\n5 {\n  2: 42\n}\n"
            "6 {\n  1: \"d\"\n  2: \"\"\n  3: \"\"\n  4: 0\n  5: 0\n}\n");

  ProxyRequest bare;
  bare.method = "signup.ActiveAnonymous";
  const Bytes e = bare.encode();
  // Always-written fields stay even when empty; optional ones are absent.
  EXPECT_EQ(e, cat({B({0x22, 22}), Bytes(bare.method.begin(), bare.method.end()), B({0x2a, 0x00}),
                    B({0x32, 10, 0x0a, 0, 0x12, 0, 0x1a, 0, 0x20, 0, 0x28, 0})}));
}

}  // namespace
}  // namespace tvx::proto
