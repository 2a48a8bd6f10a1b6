/*
 * Checks the login exchange on the wire in both directions, with the protoc tool as an independent
 * judge of the format. Sample builders fill a request, its encoding goes through a temporary file
 * to protoc, and the text that comes back is compared with literals; for responses, hand-written
 * hex or protoc's own encoding is fed to the decoder. The device record is also decoded
 * separately, since it travels nested inside the request. The tests that call protoc need it on
 * the PATH, and those that use the schema read it from the source tree.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "login.h"
#include "proto/wire.h"
#include "support/bytes.h"

namespace tvx::plane {
namespace {

using testing::bytes_of;
using testing::hex;
using testing::to_hex;
using udp_frame::VpnLoginRequest;
using udp_frame::VpnLoginResponse;

// Runs protoc with `input` on stdin; its stdout, or "<protoc failed>".
std::string protoc(const std::string& args, ByteView input) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time from overwriting each other's
  // input. Calls within one process reuse the name, which works because they run one after
  // another.
  fs::path in = fs::temp_directory_path() / ("tvx-login-" + std::to_string(::getpid()) + ".bin");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it for protoc.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), input.size());
  std::string cmd = "protoc " + args + " < '" + in.string() + "'";
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A non-zero exit status replaces whatever was read, so partial output is not mistaken for a
    // decoded message.
    if (::pclose(p) != 0) out = "<protoc failed>";
  }
  fs::remove(in);
  return out;
}

// The path is in single quotes because the command goes through a shell, where a space in the
// source directory would otherwise split it.
std::string schema_args() {
  return std::string("--proto_path='") + TVX_SOURCE_DIR + "/plane/tests/data' login_test.proto";
}

// The negative devtype makes the encoder produce a sign-extended varint. Several other fields stay
// unset, so the expected dumps also show that unset optional fields leave no trace.
proto::DevInfo sample_dev_info() {
  proto::DevInfo d;
  d.devuuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  d.cliver = "1.0.0";
  d.osver = "Linux 6.1";
  d.devtype = -1;
  d.nettype = 2;
  d.platform = "mac";
  d.region = "cn";
  d.model = "ThinkPad X1";
  d.install_id = "inst-01";
  d.maker = "Tolvex";
  d.ext14 = 24;
  return d;
}

// Sets neither flag nor ext100: the encoding tests rely on flag being written as false by default
// and on field 100 being absent.
VpnLoginRequest sample_request() {
  VpnLoginRequest r;
  r.uid = 10086;
  // The 0x01 byte shows that the token is carried as raw bytes; protoc prints it as \001.
  r.token.assign(bytes_of("tok\x01secret"));
  r.dev_info = sample_dev_info();
  r.timestamp_ms = 1766112345678;
  return r;
}

TEST(LoginRequest, FieldsInOrderAsProtocReadsThem) {
  auto enc = sample_request().encode();
  Bytes b(enc.view().begin(), enc.view().end());
  // 10086 is 78 * 128 + 102, so the varint is 0x66 with the continuation bit (e6), then 0x4e.
  EXPECT_EQ(to_hex(ByteView(b).first(3)), "08e64e");  // field 1 first, key 0x08
  EXPECT_EQ(to_hex(ByteView(b).last(2)), "2800");      // field 5 as false, and no field 100 after it
  // Without a schema protoc can't know that field 4 is signed, so -1 appears as 2^64 - 1, the
  // value of its ten-byte varint.
  EXPECT_EQ(protoc("--decode_raw", b),
            "1: 10086\n"
            "2: \"tok\\001secret\"\n"
            "3 {\n"
            "  1: \"3F2504E0-4F89-11D3-9A0C-0305E82C3301\"\n"
            "  2: \"1.0.0\"\n"
            "  3: \"Linux 6.1\"\n"
            "  4: 18446744073709551615\n"
            "  5: 2\n"
            "  8: \"mac\"\n"
            "  9: \"cn\"\n"
            "  10: \"ThinkPad X1\"\n"
            "  11: \"inst-01\"\n"
            "  13: \"Tolvex\"\n"
            "  14: 24\n"
            "}\n"
            "4: 1766112345678\n"
            "5: 0\n");
  // The same bytes read with the schema: devtype is -1 again, which confirms the field types as
  // well as the numbers.
  EXPECT_EQ(protoc("--decode=VpnLoginRequest " + schema_args(), b),
            "uid: 10086\n"
            "token: \"tok\\001secret\"\n"
            "dev_info {\n"
            "  devuuid: \"3F2504E0-4F89-11D3-9A0C-0305E82C3301\"\n"
            "  cliver: \"1.0.0\"\n"
            "  osver: \"Linux 6.1\"\n"
            "  devtype: -1\n"
            "  nettype: 2\n"
            "  platform: \"mac\"\n"
            "  region: \"cn\"\n"
            "  model: \"ThinkPad X1\"\n"
            "  install_id: \"inst-01\"\n"
            "  maker: \"Tolvex\"\n"
            "  f14: 24\n"
            "}\n"
            "timestamp: 1766112345678\n"
            "flag: false\n");
}

TEST(LoginRequest, OptionalFieldsWhenSet) {
  VpnLoginRequest r = sample_request();
  // With flag reset, field 5 is left out entirely rather than written as false.
  r.flag.reset();
  r.ext100 = "x";
  auto enc = r.encode();
  ByteView b = enc.view();
  // The key is 100 * 8 + 2 = 802, which is 6 * 128 + 34: a2 (34 with the continuation bit), then
  // 06.
  EXPECT_EQ(to_hex(b.last(4)), "a2060178");  // key 100 as two bytes, length 1, "x"
  // The newline directly before the 5 limits the search to the top level; the nettype line inside
  // the device record is indented and doesn't match.
  EXPECT_EQ(protoc("--decode_raw", b).find("\n5: "), std::string::npos);
  r.token.clear();
  // An empty token is still written, with length 0. The temporary encoding lives until the end of
  // the full expression, so its view stays valid while protoc runs.
  EXPECT_NE(protoc("--decode_raw", r.encode().view()).find("2: \"\"\n"), std::string::npos);
}

// The app's record passes through decode and encode: fields past 14 are lost.
TEST(LoginRequest, DevInfoIsReencodedWithoutUnknownFields) {
  Bytes app = sample_dev_info().encode();
  proto::Writer extra;
  // One length-delimited and one varint field, so decoding has to step over both kinds.
  extra.string(20, std::string_view("future"));
  extra.uint64(15, 7);
  app.insert(app.end(), extra.bytes().begin(), extra.bytes().end());

  auto d = proto::DevInfo::decode(app);
  ASSERT_TRUE(d) << d.error();
  VpnLoginRequest r = sample_request();
  r.dev_info = *d;
  auto raw = protoc("--decode_raw", r.encode().view());
  EXPECT_EQ(raw.find("20:"), std::string::npos);
  EXPECT_EQ(raw.find("15:"), std::string::npos);
  // Equality with the plain sample also shows that the known fields came through unchanged.
  EXPECT_EQ(d->encode(), sample_dev_info().encode());
}

struct Expect {
  const char* name;
  Bytes body;
  const char* error;  // nullptr: decodes
};

// ret is required, and ret and uid must be varints that occur once, even when the repeated value
// is the same. Range is judged on the 64-bit varint: 08ffffffff0f is 4294967295 and is refused
// rather than read as -1, and the eleven-byte case holds -2147483649. Errors met while reading
// fields come before the check for a missing ret.
TEST(LoginResponse, DecodeErrors) {
  const Expect cases[] = {
      {"empty body", {}, "ret missing"},
      {"no ret", hex("1203616263"), "ret missing"},
      {"ret twice, both 0", hex("0800 0800"), "invalid or repeated login result field"},
      {"uid twice", hex("0800 1801 1801"), "invalid or repeated login result field"},
      {"ret length-delimited", hex("0a0100"), "invalid or repeated login result field"},
      {"ret as fixed32", hex("0d00000000"), "invalid or repeated login result field"},
      {"uid length-delimited", hex("0800 1a00"), "invalid or repeated login result field"},
      {"ret 4294967295 in 5 bytes", hex("08ffffffff0f"), "ret outside int32"},
      {"ret 2147483648", hex("0880808080 08"), "ret outside int32"},
      {"ret below int32", hex("08ffffffff f7ffffffff01"), "ret outside int32"},
      {"errstr not UTF-8", hex("0800 1202c328"), "errstr"},
      {"accesssrvip not UTF-8", hex("0800 2201ff"), "accesssrvip"},
      {"clientip not UTF-8", hex("0800 3201ff"), "clientip"},
      {"ipcountry not UTF-8", hex("0800 3a01ff"), "ipcountry"},
      {"group field", hex("0800 43"), "unsupported wire type 3"},
      {"loop error before missing ret", hex("1280"), "truncated varint"},
      {"bytes past the end", hex("0800 1205 61"), "truncated bytes"},
  };
  for (const auto& c : cases) {
    auto r = VpnLoginResponse::decode(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// Unlike ret and uid, the other fields may repeat, and the last usable occurrence wins. The final
// errstr here has the wrong wire type, so it neither clears "bc" nor fails the message.
TEST(LoginResponse, DecodeValues) {
  // ret -1 as ten bytes, errstr twice, field 5 twice, unknown fixed32 field 8,
  // errstr as a varint (dropped), invalid UTF-8 in the opaque field 100.
  auto r = VpnLoginResponse::decode(
      hex("08ffffffffffffffffff01 1201 61 1202 6263 2805 2807 450a0b0c0d 1063 a20602ff00"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ret, -1);
  EXPECT_EQ(r->errstr, "bc");
  EXPECT_EQ(r->field5, 7u);
  ASSERT_TRUE(r->ext100);
  EXPECT_EQ(*r->ext100, hex("ff00"));
  EXPECT_FALSE(r->uid);

  // The largest ret that fits, 2^31 - 1, and an explicit 0, which counts as present.
  for (auto [body, ret] : {std::pair{hex("08ffffffff07"), 2147483647}, std::pair{hex("0800"), 0}}) {
    auto v = VpnLoginResponse::decode(body);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->ret, ret);
  }
}

// A full response written by protoc from the schema.
TEST(LoginResponse, DecodesWhatProtocEncodes) {
  // The doubled backslashes leave the octal escapes for protoc's text parser, which turns them
  // into the bytes ff 00.
  std::string text =
      "ret: -7 errstr: \"账号已过期\" uid: 10086 accesssrvip: \"127.0.0.1\" f5: 9 "
      "clientip: \"10.8.0.2\" ipcountry: \"CN\" f100: \"\\377\\000\"";
  namespace fs = std::filesystem;
  fs::path in = fs::temp_directory_path() / ("tvx-login-text-" + std::to_string(::getpid()));
  std::ofstream(in) << text;
  std::string cmd = "protoc --encode=VpnLoginResponse " + schema_args() + " < '" + in.string() + "'";
  Bytes body;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    // An int holds EOF apart from the byte 0xff, which does occur here: in the varint of -7 and in
    // field 100.
    int ch;
    while ((ch = std::fgetc(p)) != EOF) body.push_back(static_cast<std::uint8_t>(ch));
    ASSERT_EQ(::pclose(p), 0);
  }
  fs::remove(in);
  auto r = VpnLoginResponse::decode(body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ret, -7);
  EXPECT_EQ(r->errstr, "账号已过期");
  EXPECT_EQ(r->uid, 10086u);
  EXPECT_EQ(r->accesssrvip, "127.0.0.1");
  EXPECT_EQ(r->field5, 9u);
  EXPECT_EQ(r->clientip, "10.8.0.2");
  EXPECT_EQ(r->ipcountry, "CN");
  EXPECT_EQ(r->ext100, hex("ff00"));
}

TEST(DevInfoDecode, RequiredFieldsAndKinds) {
  auto enc = [](auto build) {
    proto::Writer w;
    build(w);
    return w.take();
  };
  // Writes the three required strings and leaves the two required integers, fields 4 and 5, to
  // each case.
  auto base = [](proto::Writer& w) {
    w.string(1, std::string_view("u"));
    w.string(2, std::string_view("v"));
    w.string(3, std::string_view("o"));
  };
  // Missing fields are reported in field order, so cliver is named before nettype. A field of the
  // wrong wire type counts as missing, while invalid UTF-8 fails at once, even if required fields
  // are missing too.
  const Expect cases[] = {
      {"empty", {}, "DevInfo.devuuid missing"},
      {"no nettype", enc([&](auto& w) { base(w); w.int32(4, 1); }), "DevInfo.nettype missing"},
      {"no cliver, no nettype",
       enc([](auto& w) { w.string(1, std::string_view("u")); w.string(3, std::string_view("o")); w.int32(4, 1); }),
       "DevInfo.cliver missing"},
      {"devtype length-delimited",
       enc([&](auto& w) { base(w); w.string(4, std::string_view("1")); w.int32(5, 1); }), "DevInfo.devtype missing"},
      {"devuuid as a varint", enc([](auto& w) { w.uint64(1, 5); }), "DevInfo.devuuid missing"},
      {"bad UTF-8 in model",
       enc([&](auto& w) { base(w); w.int32(4, 1); w.int32(5, 1); w.string(10, hex("c0af")); }), "invalid utf-8"},
      {"bad UTF-8 in devuuid", enc([](auto& w) { w.string(1, hex("ff")); }), "invalid utf-8"},
      {"field 0", hex("00"), "field number 0"},
  };
  for (const auto& c : cases) {
    auto r = proto::DevInfo::decode(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }

  auto full = proto::DevInfo::decode(sample_dev_info().encode());
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->encode(), sample_dev_info().encode());
  EXPECT_EQ(full->devtype, -1);
  EXPECT_EQ(full->ext14, 24);

  // Low 32 bits of wide varints, later occurrences winning, wrong kinds dropped.
  auto odd = proto::DevInfo::decode(enc([&](auto& w) {
    base(w);
    w.string(1, std::string_view("later"));
    // 0x100000005 keeps its low half, 5, and 0xFFFFFFFF below becomes -1. This is looser than ret
    // in the login response, where such values are errors.
    w.uint64(4, 0x100000005ull);
    w.uint64(5, 0xFFFFFFFFull);
    w.uint64(8, 1);
    w.string(14, std::string_view("x"));
  }));
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->devuuid, "later");
  EXPECT_EQ(odd->devtype, 5);
  EXPECT_EQ(odd->nettype, -1);
  EXPECT_FALSE(odd->platform);
  EXPECT_FALSE(odd->ext14);
}

}  // namespace
}  // namespace tvx::plane
