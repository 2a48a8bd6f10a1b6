// The plane's C interface on its own: configuration documents, argument
// checks, queues and the utility calls.

#include <cstring>

#include <gtest/gtest.h>

#include "frame_header.h"
#include "plane_harness.h"
#include "shuffle.h"

namespace tvx::plane_test {
namespace {

// One change to a valid configuration, and whether a plane can be created from the result.
struct ConfigCase {
  const char* name;
  std::function<void(json::Value&)> edit;
  bool accepted;
};

// A rejected document gives a null handle. The three login keys go together: all present and
// valid, or all absent. Unknown keys are ignored.
TEST(PlaneConfig, DocumentRules) {
  const PlaneKeys keys;
  const std::vector<ConfigCase> cases = {
      {"valid", [](json::Value&) {}, true},
      {"uid with plus sign", [](json::Value& d) { d["loginUid"] = "+42"; }, false},
      {"uid with leading space", [](json::Value& d) { d["loginUid"] = " 42"; }, false},
      {"uid zero", [](json::Value& d) { d["loginUid"] = "0"; }, false},
      {"uid 2^64", [](json::Value& d) { d["loginUid"] = "18446744073709551616"; }, false},
      {"uid 2^64-1", [](json::Value& d) { d["loginUid"] = "18446744073709551615"; }, true},
      {"uid with leading zeros", [](json::Value& d) { d["loginUid"] = "007"; }, true},
      {"uid empty", [](json::Value& d) { d["loginUid"] = ""; }, false},
      {"uid as number", [](json::Value& d) { d["loginUid"] = 42; }, false},
      {"token missing", [](json::Value& d) { d.erase("loginToken"); }, false},
      {"token white space only", [](json::Value& d) { d["loginToken"] = " \t\u3000"; }, false},
      {"token with spaces around", [](json::Value& d) { d["loginToken"] = " tok "; }, true},
      {"token null alone",
       [](json::Value& d) {
         // Only the token key is left, and its value is null. A key that is present with null is
         // not the same as an absent one, so this counts as an incomplete login and is refused.
         d.erase("loginUid");
         d.erase("loginDevInfo");
         d["loginToken"] = nullptr;
       },
       false},
      {"no login at all",
       [](json::Value& d) {
         // With all three keys gone, the document describes a plane without a login, which is
         // accepted.
         d.erase("loginUid");
         d.erase("loginToken");
         d.erase("loginDevInfo");
       },
       true},
      {"devinfo not base64", [](json::Value& d) { d["loginDevInfo"] = "@@@@"; }, false},
      {"devinfo without padding", [](json::Value& d) { d["loginDevInfo"] = "CgFh"; }, false},
      {"devinfo missing nettype",
       [](json::Value& d) {
         // The optional fields stay unset, which leaves the required nettype as the last field of
         // the encoding; it is written even though its value is 0.
         proto::DevInfo di;
         di.devuuid = "u";
         di.cliver = "1";
         di.osver = "o";
         auto raw = di.encode();
         // Removing exactly one whole field keeps the rest well formed, so the refusal comes from
         // the missing nettype and not from a truncated record.
         raw.resize(raw.size() - 2);  // the trailing nettype field (key 0x28, 0)
         d["loginDevInfo"] = base64::encode(std::string_view(reinterpret_cast<char*>(raw.data()), raw.size()));
       },
       false},
      {"data mode kcp", [](json::Value& d) { d["data_mode"] = "kcp"; }, true},
      {"data mode fec", [](json::Value& d) { d["data_mode"] = "fec"; }, true},
      {"data mode KCP", [](json::Value& d) { d["data_mode"] = "KCP"; }, false},
      {"data mode number", [](json::Value& d) { d["data_mode"] = 1; }, false},
      {"data mode null", [](json::Value& d) { d["data_mode"] = nullptr; }, false},
      {"client_priv 31 bytes", [](json::Value& d) { d["client_priv"] = random_hex(31); }, false},
      {"client_priv 31 bytes, other keys bad too",
       [](json::Value& d) {
         // Two faults in one document still end in a plain null handle.
         d["client_priv"] = random_hex(31);
         d.erase("aes_key");
       },
       false},
      {"aes_key 20 bytes", [](json::Value& d) { d["aes_key"] = random_hex(20); }, false},
      {"aes_key 16 bytes", [](json::Value& d) { d["aes_key"] = random_hex(16); }, true},
      {"aes_key 24 bytes", [](json::Value& d) { d["aes_key"] = random_hex(24); }, true},
      {"shuf_key 32 bytes", [](json::Value& d) { d["shuf_key"] = random_hex(32); }, true},
      {"shuf_key 15 bytes", [](json::Value& d) { d["shuf_key"] = random_hex(15); }, false},
      {"server_pub 33 bytes", [](json::Value& d) { d["server_pub"] = random_hex(33); }, false},
      {"server_pub missing", [](json::Value& d) { d.erase("server_pub"); }, false},
      {"hex upper case",
       [&](json::Value& d) {
         std::string u = keys.aes;
         // The cast matters because toupper is undefined for negative values other than EOF, and
         // char may be signed.
         for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["aes_key"] = u;
       },
       true},
      {"hex odd length", [&](json::Value& d) { d["aes_key"] = keys.aes + "0"; }, false},
      {"hex with a space", [&](json::Value& d) { d["aes_key"] = " " + keys.aes; }, false},
      {"hex non-digit", [&](json::Value& d) { d["aes_key"] = "zz" + keys.aes.substr(2); }, false},
      {"unknown key ignored", [](json::Value& d) { d["extra"] = 5; }, true},
  };
  for (const auto& c : cases) {
    // A new document for each case, so edits don't add up.
    json::Value doc = base_config(keys);
    c.edit(doc);
    PlanePtr h(create(doc));
    EXPECT_EQ(h != nullptr, c.accepted) << c.name;
    if (h) {
      // Creation alone leaves the status pending, with or without a login; nothing has been
      // started yet.
      EXPECT_EQ(tvx_plane_status(h.get()), TVX_PLANE_PENDING) << c.name;
    }
  }
}

TEST(PlaneConfig, TextRules) {
  const PlaneKeys keys;
  // A document known to be good, so that in the cases built from it the surrounding text alone
  // decides.
  const std::string good = base_config(keys).dump();
  EXPECT_EQ(tvx_plane_create(nullptr), nullptr);
  EXPECT_EQ(tvx_plane_create("[1]"), nullptr);
  EXPECT_EQ(tvx_plane_create(""), nullptr);
  // Anything but white space after the object is an error.
  EXPECT_EQ(tvx_plane_create((good + " x").c_str()), nullptr);
  // A lone 0xff byte is not valid UTF-8.
  EXPECT_EQ(tvx_plane_create("{\"server_pub\":\"\xff\"}"), nullptr);
  // JSON's four white space characters are accepted on both sides.
  PlanePtr spaced(tvx_plane_create((" \r\n\t" + good + " \r\n\t").c_str()));
  EXPECT_NE(spaced, nullptr);
}

TEST(PlaneConfig, LoginValuesReachThePlane) {
  const PlaneKeys keys;
  json::Value doc = base_config(keys);
  doc["loginUid"] = "007";
  doc["loginToken"] = " tok ";
  PlanePtr h(create(doc));
  ASSERT_NE(h, nullptr);
  // The pointer refers into the plane's own state and is null if another state is active, so this
  // looks before the plane is started.
  const auto* lc = std::get_if<plane::state::LoginConfigured>(&h->plane.state());
  ASSERT_NE(lc, nullptr);
  // Leading zeros are dropped when the text becomes a number.
  EXPECT_EQ(lc->uid, 7u);
  // The untrimmed token sits in the encoded request (field 2, 5 bytes).
  const std::string req(reinterpret_cast<const char*>(lc->request.data()), lc->request.size());
  // 0x12 is field 2, length-delimited, and 0x05 is the length of the token with both spaces. The
  // explicit 7 covers these two bytes and the five of the token.
  EXPECT_NE(req.find(std::string("\x12\x05 tok ", 7)), std::string::npos);
  EXPECT_EQ(std::string(h->plane.session().app_name.begin(), h->plane.session().app_name.end()), "tolvex");
  EXPECT_EQ(h->plane.data_mode(), "fec");
}

TEST(PlaneConfig, HandshakeSequenceNumberStartsLow) {
  const PlaneKeys keys;
  // One plane would say little about a range, so the bounds are checked on forty fresh ones.
  for (int i = 0; i < 40; ++i) {
    PlanePtr h(create(base_config(keys)));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(tvx_plane_start(h.get()), 0);
    std::vector<std::uint8_t> buf(2048);
    const int32_t n = tvx_plane_pull(h.get(), buf.data(), buf.size());
    ASSERT_GT(n, 0);
    // Cut to the length of the datagram, so that the unused rest of the buffer isn't taken as part
    // of it.
    buf.resize(static_cast<std::size_t>(n));
    auto seen = inspect(buf, hex_bytes(keys.shuf), hex_bytes(keys.aes));
    ASSERT_TRUE(seen && seen->control);
    EXPECT_EQ(seen->cmd, 0);
    // The accepted range is 2 to 100001, both ends included.
    EXPECT_GE(seen->seq, 2u);
    EXPECT_LE(seen->seq, 100001u);
  }
}

// A null handle gives -1 before the length is looked at: an empty push on a live handle returns 0,
// but here it is still an error.
TEST(PlaneAbi, NullHandlesAndBuffers) {
  std::uint8_t b[4] = {};
  EXPECT_EQ(tvx_plane_start(nullptr), -1);
  EXPECT_EQ(tvx_plane_shutdown(nullptr), -1);
  EXPECT_EQ(tvx_plane_set_clock(nullptr, 1), -1);
  EXPECT_EQ(tvx_plane_tick(nullptr, 1), -1);
  EXPECT_EQ(tvx_plane_push(nullptr, b, 0), -1);
  EXPECT_EQ(tvx_plane_push(nullptr, b, 4), -1);
  EXPECT_EQ(tvx_plane_pull(nullptr, b, 4), -1);
  EXPECT_EQ(tvx_plane_tun_send(nullptr, b, 0), -1);
  EXPECT_EQ(tvx_plane_take_tun(nullptr, b, 4), -1);
  EXPECT_EQ(tvx_plane_status(nullptr), -1);
  EXPECT_EQ(tvx_plane_check_peer(nullptr), -1);
  // Destroying a null handle has no effect, so callers needn't test for it.
  tvx_plane_destroy(nullptr);

  // On a live handle, a null buffer is an error once the length or capacity is not zero.
  PlanePtr h(create(base_config(PlaneKeys{})));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(tvx_plane_pull(h.get(), nullptr, 4), -1);
  EXPECT_EQ(tvx_plane_take_tun(h.get(), nullptr, 4), -1);
  EXPECT_EQ(tvx_plane_push(h.get(), nullptr, 1), -1);
  EXPECT_EQ(tvx_plane_tun_send(h.get(), nullptr, 1), -1);
}

TEST(PlaneAbi, PushLengths) {
  PlanePtr h(create(base_config(PlaneKeys{})));
  ASSERT_NE(h, nullptr);
  // One byte more than the largest length accepted, so the same buffer serves both sides of the
  // limit.
  std::vector<std::uint8_t> big(65536, 0x5A);
  // Empty input is no work at all, even without a buffer.
  EXPECT_EQ(tvx_plane_push(h.get(), nullptr, 0), 0);
  EXPECT_EQ(tvx_plane_push(h.get(), big.data(), 65535), 0);  // accepted, then dropped as noise
  EXPECT_EQ(tvx_plane_push(h.get(), big.data(), 65536), -3);
  // The noise above returned 0 but left nothing queued: success from push means the input was
  // taken, not that it was a valid packet.
  EXPECT_TRUE(h->plane.io().inbound.empty());
  EXPECT_EQ(tvx_plane_tun_send(h.get(), nullptr, 0), 0);
  // The size is checked before the session: an oversized packet gives -3 even though no session
  // exists, while one of normal size gives -2 below.
  EXPECT_EQ(tvx_plane_tun_send(h.get(), big.data(), 65536), -3);
  // No session yet: nothing can carry a packet.
  EXPECT_EQ(tvx_plane_tun_send(h.get(), big.data(), 100), -2);
}

TEST(PlaneAbi, PullKeepsWhatDoesNotFit) {
  PlanePtr h(create(base_config(PlaneKeys{})));
  ASSERT_NE(h, nullptr);
  std::vector<std::uint8_t> buf(2048);
  // An empty queue is reported as 0, apart from the negative error codes.
  EXPECT_EQ(tvx_plane_pull(h.get(), buf.data(), buf.size()), 0);
  ASSERT_EQ(tvx_plane_start(h.get()), 0);
  EXPECT_EQ(tvx_plane_start(h.get()), -2);  // a login starts once
  ASSERT_EQ(h->plane.io().outbound.size(), 1u);
  // Copied, because the successful pull below removes the datagram from the queue.
  const Bytes queued = h->plane.io().outbound.front();
  // One byte too little gives -2 and leaves the datagram queued; the next call gets it complete
  // with exactly enough room.
  EXPECT_EQ(tvx_plane_pull(h.get(), buf.data(), queued.size() - 1), -2);
  const int32_t n = tvx_plane_pull(h.get(), buf.data(), queued.size());
  ASSERT_EQ(n, static_cast<int32_t>(queued.size()));
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), queued);
  EXPECT_EQ(tvx_plane_pull(h.get(), buf.data(), buf.size()), 0);
}

TEST(PlaneAbi, TakeTunKeepsWhatDoesNotFit) {
  PlanePtr h(create(base_config(PlaneKeys{})));
  ASSERT_NE(h, nullptr);
  // Filled directly, since without a session no packets would arrive by themselves.
  h->plane.tun_out().push_back(Bytes{1, 2, 3});
  h->plane.tun_out().push_back(Bytes{4});
  std::uint8_t buf[8] = {};
  // The first packet needs 3 bytes. The second would fit in 2, but it isn't handed out ahead of
  // the first, so order is kept.
  EXPECT_EQ(tvx_plane_take_tun(h.get(), buf, 2), -2);
  EXPECT_EQ(tvx_plane_take_tun(h.get(), buf, 3), 3);
  EXPECT_EQ(buf[2], 3);
  // Room for 8 bytes still yields a single packet: each call returns one, and its length is the
  // result.
  EXPECT_EQ(tvx_plane_take_tun(h.get(), buf, 8), 1);
  EXPECT_EQ(tvx_plane_take_tun(h.get(), buf, 8), 0);
}

TEST(PlaneAbi, ClockNeverGoesBackOnTick) {
  PlanePtr h(create(base_config(PlaneKeys{})));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tvx_plane_set_clock(h.get(), 5000), 0);
  // A tick with an earlier time succeeds but leaves the clock at 5000.
  ASSERT_EQ(tvx_plane_tick(h.get(), 4000), 0);
  EXPECT_EQ(h->plane.clock_ms(), 5000u);
  // Setting the clock, unlike a tick, may move it back; later ticks then advance from the new
  // value, here from 3000 to 3500.
  ASSERT_EQ(tvx_plane_set_clock(h.get(), 3000), 0);
  EXPECT_EQ(h->plane.clock_ms(), 3000u);
  ASSERT_EQ(tvx_plane_tick(h.get(), 3500), 0);
  EXPECT_EQ(h->plane.clock_ms(), 3500u);
}

TEST(PlaneAbi, ShutdownEndsALoginPlaneButNotAnIdleOne) {
  const PlaneKeys keys;
  PlanePtr with_login(create(base_config(keys)));
  json::Value doc = base_config(keys);
  doc.erase("loginUid");
  doc.erase("loginToken");
  doc.erase("loginDevInfo");
  PlanePtr idle(create(doc));
  ASSERT_NE(with_login, nullptr);
  ASSERT_NE(idle, nullptr);
  for (auto* h : {with_login.get(), idle.get()}) {
    ASSERT_EQ(tvx_plane_start(h), 0);
    // Put into the queue directly, because push drops such noise and shutdown would have no
    // inbound data to clear.
    h->plane.io().inbound.push_back(Bytes{1, 2, 3});
    EXPECT_EQ(tvx_plane_shutdown(h), 0);
    EXPECT_TRUE(h->plane.io().outbound.empty());
    EXPECT_TRUE(h->plane.io().inbound.empty());
    EXPECT_TRUE(h->plane.session().pending.empty());
  }
  // Only the plane with a login moves to the ended state; the idle one has its queues emptied and
  // stays pending.
  EXPECT_EQ(tvx_plane_status(with_login.get()), TVX_PLANE_ENDED);
  EXPECT_EQ(tvx_plane_status(idle.get()), TVX_PLANE_PENDING);
  // An idle plane may start again; an ended one may not.
  EXPECT_EQ(tvx_plane_start(idle.get()), 0);
  EXPECT_EQ(tvx_plane_start(with_login.get()), -2);
}

TEST(PlaneUtility, RandomBytes) {
  // One byte larger than the limit of 64, so the request for 65 is refused because of the limit
  // and not for lack of room.
  std::uint8_t buf[65] = {};
  EXPECT_EQ(tvx_random_bytes(buf, 0), -1);
  EXPECT_EQ(tvx_random_bytes(buf, 65), -1);
  EXPECT_EQ(tvx_random_bytes(nullptr, 8), -1);
  // Success returns the number of bytes written.
  EXPECT_EQ(tvx_random_bytes(buf, 64), 64);
  EXPECT_EQ(tvx_random_bytes(buf, 1), 1);
}

// The text is trimmed at both ends, must then be hex digits without gaps, and must give 16, 24 or
// 32 bytes. The result is the key length, or -1 for bad text as well as for too little room.
TEST(PlaneUtility, ShuffleKeyFromHex) {
  const std::string k16 = "00112233445566778899aabbccddeeff";
  std::uint8_t buf[40] = {};
  struct Case {
    std::string text;
    // Compared with the decoded key, not the text: 32 digits need 16 bytes, so 16 is enough and 15
    // fails.
    std::size_t capacity;
    int32_t result;
  };
  const std::vector<Case> cases = {
      {"  " + k16 + "\n", 32, 16},
      {"  " + k16 + "\n", 16, 16},
      {"  " + k16 + "\n", 15, -1},
      {"\u3000" + k16 + "\u2003", 32, 16},  // Unicode white space is trimmed too
      {"00112233445566778899AABBCCDDEEFF", 32, 16},
      {k16.substr(0, 30), 32, -1},  // 15 bytes
      {k16 + "0011223344556677", 32, 24},
      {k16 + k16, 32, 32},
      {k16 + k16, 31, -1},
      {k16 + "0", 32, -1},
      {"0011 2233445566778899aabbccddeeff", 32, -1},
      {"", 32, -1},
      {std::string("\xff\xfe") + k16, 32, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tvx_shuffle_key_from_hex(c.text.c_str(), buf, c.capacity), c.result) << c.text;
  }
  // Decoded once more because the loop has left bytes of other keys in the buffer.
  ASSERT_EQ(tvx_shuffle_key_from_hex(k16.c_str(), buf, sizeof buf), 16);
  EXPECT_EQ(buf[0], 0x00);
  EXPECT_EQ(buf[15], 0xFF);
  EXPECT_EQ(tvx_shuffle_key_from_hex(nullptr, buf, 32), -1);
  EXPECT_EQ(tvx_shuffle_key_from_hex(k16.c_str(), nullptr, 32), -1);
}

TEST(PlaneUtility, DocumentedServerPub) {
  std::uint8_t buf[64];
  // A filler pattern makes a write past the end of the key visible.
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(tvx_copy_documented_server_pub(buf, 31), -1);
  EXPECT_EQ(tvx_copy_documented_server_pub(nullptr, 64), -1);
  // The result is the key's own length of 32, not the capacity offered.
  ASSERT_EQ(tvx_copy_documented_server_pub(buf, 64), 32);
  EXPECT_EQ(buf[32], 0xEE);  // nothing past the key
  // Decoded independently of our base64 code.
  const std::string b64 = TVX_SERVER_PUB_B64;
  std::string cmd = std::string(TVX_PYTHON) + " -c \"import base64,sys; sys.stdout.write(base64.b64decode('" +
                    b64 + "').hex())\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Room for the 64 hex digits of a 32-byte key. One byte is held back from the read, and the
  // length is passed on explicitly below.
  char out[80] = {};
  const std::size_t n = fread(out, 1, sizeof out - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(out, n),
            text::to_hex(std::string_view(reinterpret_cast<const char*>(buf), 32)));
}

}  // namespace
}  // namespace tvx::plane_test
