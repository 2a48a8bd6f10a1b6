// Control frames cross-checked with an independent Python reading of the wire
// (python3-cryptography, python3-lz4): it opens what the client built and
// builds server frames for the client to classify.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "classify.h"
#include "common/json.h"
#include "control_fixture.h"
#include "frames.h"

namespace tvx::plane {
namespace {

namespace fs = std::filesystem;
using testing::to_hex;

// Eight different bytes, so a session id written in the wrong byte order or at a shifted offset
// cannot compare equal.
constexpr std::uint64_t kSid = 0x0102030405060708ull;

Bytes from_hex_text(const std::string& h) { return testing::hex(h); }

// One temporary directory carries the JSON to and from the script; the process id in its name
// keeps overlapping runs apart.
class ControlWire : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tvx-control-wire-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the input as in.json, runs the script on it and parses the out.json it leaves. Failures
  // here are non-fatal and a reply that does not parse becomes an empty object, so the caller must
  // check for a key before it reads results.
  json::Value run_python(const json::Value& in) {
    const fs::path in_path = dir_ / "in.json", out_path = dir_ / "out.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(in_path) << json::write_compact(in);
    const std::string cmd = std::string(TVX_PYTHON) + " " + TVX_SOURCE_DIR +
                            "/plane/tests/control_wire_check.py " + in_path.string() + " " +
                            out_path.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "the Python reading rejected a client frame";
    std::stringstream ss;
    ss << std::ifstream(out_path).rdbuf();
    auto v = json::parse_strict(ss.str());
    EXPECT_TRUE(v.ok());
    return v ? *v : json::Value::object();
  }

  fs::path dir_;
};

// mt19937 gives the same sequence for a given seed on every platform, so failures repeat; the cast
// keeps the low 8 bits of each draw.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  return b;
}

TEST_F(ControlWire, BothDirections) {
  XorShiftRng rng(0x1234);
  // Starting at 10 makes the handshake number 11, the value handed to the script and expected back
  // in the accept frame.
  Session fresh = testing::make_session(10);
  fresh.devuuid = testing::bytes_of("device-uuid-1");
  fresh.app_name = testing::bytes_of("tolvex");
  auto hs = build_handshake_frame(fresh, rng, 100);
  ASSERT_TRUE(hs.ok());

  // A second client already in a session, numbering across the top of the range.
  Session live = testing::make_session(0xFFFFFFF0u);
  testing::establish(live, kSid, 0, 30);  // takes 0xFFFFFFF1
  const std::uint32_t request_id = live.next_seq();
  const Bytes request = random_bytes(2500, 1);  // incompressible: an LZ4 block over three fragments
  auto req = build_message_frames(live, 4, request_id, "qauth", request, rng, 1000);
  ASSERT_TRUE(req.ok());
  ASSERT_EQ(req->size(), 3u);
  const std::uint32_t ping_id = live.next_seq();
  auto ping = build_message_frames(live, 5, ping_id, ".ping", testing::bytes_of("ping"), rng, 1000);
  ASSERT_TRUE(ping.ok());
  // Read before the ack frame is built, since building it consumes this number.
  const std::uint32_t ack_seq = live.seq_counter + 1;
  auto ack = build_ack_frame(live, 0x89ABCDEF, rng);
  ASSERT_TRUE(ack.ok());

  json::Value in;
  in["aes"] = to_hex(live.aes_key.view());
  in["shuf"] = to_hex(live.shuf_key.view());
  in["server_priv"] = to_hex(testing::kBobPriv);
  in["client_pub"] = to_hex(live.client_pub);
  auto hex_list = [](const std::vector<Bytes>& v) {
    json::Value a = json::Value::array();
    for (const Bytes& b : v) a.push_back(to_hex(b));
    return a;
  };
  // Each entry holds the built datagrams next to the values that went into them; the script's
  // verdict comes back as its exit status.
  in["client"] = json::Value::array({
      {{"kind", "handshake"}, {"seq", 11}, {"datagram", to_hex(*hs)},
       {"devuuid", to_hex(fresh.devuuid)}, {"app_name", to_hex(fresh.app_name)}},
      {{"kind", "message"}, {"command", 4}, {"message_id", request_id}, {"name", "qauth"},
       {"data", to_hex(request)}, {"session", kSid}, {"datagrams", hex_list(*req)}},
      {{"kind", "message"}, {"command", 5}, {"message_id", ping_id}, {"name", ".ping"},
       {"data", to_hex(testing::bytes_of("ping"))}, {"session", kSid}, {"datagrams", hex_list(*ping)}},
      {{"kind", "ack"}, {"seq", ack_seq}, {"acked", 0x89ABCDEFu}, {"session", kSid},
       {"datagram", to_hex(*ack)}},
  });
  const Bytes answer = random_bytes(3000, 2);
  // The message takes one number for its id and each fragment takes the next, so the three
  // fragments are id + 1 to id + 3.
  const std::uint32_t frag1 = request_id + 1, frag2 = request_id + 2, frag3 = request_id + 3;
  // The ack range stops at the second fragment, so the third fragment and the ping have to stay
  // pending.
  in["make"] = {{"session", kSid}, {"handshake_seq", 11}, {"notice_name", "线路.更新"},
                {"notice_body", "c0ffee"}, {"response_body", to_hex(answer)}, {"request_id", request_id},
                {"ack_range", {frag1, frag2}}};

  const json::Value out = run_python(in);
  ASSERT_TRUE(out.contains("accept"));

  auto accepted = decode_datagram(fresh, from_hex_text(out["accept"]), 160);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(std::get<inbound::HandshakeAccepted>(accepted->inbound), (inbound::HandshakeAccepted{kSid, 1, 11}));
  EXPECT_EQ(accepted->ack, 9000u);
  // 60 is the decode time 160 less the build time 100.
  EXPECT_EQ(fresh.rto_ms, 60u);

  auto notice = decode_datagram(live, from_hex_text(out["notice"]), 1100);
  ASSERT_TRUE(notice.ok());
  EXPECT_EQ(std::get<inbound::Notice>(notice->inbound), (inbound::Notice{"线路.更新", Bytes{0xC0, 0xFF, 0xEE}}));

  // Saved before the ack is decoded, to show that a partial ack leaves the resend time of the
  // uncovered fragment alone.
  const std::uint64_t frag3_time = live.pending.at(frag3).next_resend_ms;
  auto acked = decode_datagram(live, from_hex_text(out["ack"]), 1100);
  ASSERT_TRUE(acked.ok());
  EXPECT_EQ(live.pending.count(frag1) + live.pending.count(frag2), 0u);
  EXPECT_EQ(live.pending.at(frag3).next_resend_ms, frag3_time);
  EXPECT_EQ(live.pending.count(ping_id), 1u);

  const auto& frags = out["response_fragments"];
  ASSERT_EQ(frags.size(), 3u);
  // The last fragment comes first, then the first one. Neither completes the answer, so both are
  // ignored, and the middle one must then release all 3000 bytes in the right order.
  for (int i : {2, 0}) {
    auto r = decode_datagram(live, from_hex_text(frags[i]), 1200);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(std::holds_alternative<inbound::Ignored>(r->inbound));
  }
  auto done = decode_datagram(live, from_hex_text(frags[1]), 1200);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(std::get<inbound::Response>(done->inbound), (inbound::Response{request_id, answer}));
  EXPECT_EQ(done->ack, 0u);  // the server's own number 0 is acknowledged like any other
}

}  // namespace
}  // namespace tvx::plane
