// Envelopes and data packets against the independent Python generator: we
// open what it sealed, and it opens what we seal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "packet.h"
#include "support/fixtures.h"

namespace tvx::plane {
namespace {

using testing::Record;
using testing::to_hex;

// Keeps file order and returns an empty list for a name that does not occur. Callers assert a
// minimum count first where an empty loop would otherwise pass without testing anything.
std::vector<Record> fixtures(const std::string& name) {
  std::vector<Record> out;
  for (auto& r : testing::read_records(testing::fixture_dir() + "/fixtures.txt"))
    if (r.name == name) out.push_back(std::move(r));
  return out;
}

TEST(Fixtures, SeededSealsEqualTheGenerators) {
  auto envelopes = fixtures("envelope");
  ASSERT_GE(envelopes.size(), 6u);
  for (const auto& r : envelopes) {
    SCOPED_TRACE(r.fields.at("seed"));
    Bytes key = r.bytes("shuf_key");
    auto opened = shuffle::deshuf_packet(r.bytes("datagram"), key);
    ASSERT_TRUE(opened) << shuffle::error_name(opened.error());
    EXPECT_EQ(*opened, r.bytes("payload"));

    // Sealing draws its random bytes from this generator, restarted from the record's seed. The
    // datagram matches only if the number and order of draws agree with the Python side, so an
    // extra draw in shuf_packet breaks this test.
    XorShiftRng rng(static_cast<std::uint32_t>(r.number("seed")));
    auto sealed = shuffle::shuf_packet(r.bytes("payload"), key, rng);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(to_hex(*sealed), r.fields.at("datagram"));
  }
  // These records are opened but not sealed again, so they need no seed.
  for (const auto& r : fixtures("plain_envelope")) {
    auto opened = shuffle::deshuf_packet(r.bytes("datagram"), r.bytes("shuf_key"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, r.bytes("payload"));
  }
}

TEST(Fixtures, ClientPacketsOfStoredFramesEqualTheGenerators) {
  auto packets = fixtures("client_packet");
  ASSERT_GE(packets.size(), 3u);
  for (const auto& r : packets) {
    SCOPED_TRACE(r.fields.at("seed"));
    XorShiftRng rng(static_cast<std::uint32_t>(r.number("seed")));
    auto d = build_data_packet(static_cast<std::uint8_t>(r.number("kind")), r.number("session"), r.bytes("aes_key"),
                               r.bytes("shuf_key"), r.bytes("body"), rng);
    ASSERT_TRUE(d);
    EXPECT_EQ(to_hex(*d), r.fields.at("datagram"));
  }
}

TEST(Fixtures, ServerPacketsOpen) {
  auto packets = fixtures("server_packet");
  ASSERT_GE(packets.size(), 7u);
  for (const auto& r : packets) {
    SCOPED_TRACE(r.fields.at("contents").substr(0, 32));
    // Two layers come off in order: the envelope under shuf_key first, then the data packet inside
    // it under aes_key.
    auto payload = shuffle::deshuf_packet(r.bytes("datagram"), r.bytes("shuf_key"));
    ASSERT_TRUE(payload);
    ASSERT_FALSE(payload->empty());
    auto opened = open_data_packet(*payload, r.bytes("aes_key"));
    ASSERT_TRUE(opened) << error_name(opened.error());
    EXPECT_EQ(opened->kind, r.number("kind"));
    EXPECT_EQ(opened->ignored, r.number("ignored") == 1);
    EXPECT_EQ(opened->contents, r.bytes("contents"));
  }
}

// Hands records to the Python generator through a temporary file and reports its verdict as an
// exit status.
class GeneratorVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    path_ = std::filesystem::temp_directory_path() / ("tvx-sealed-" + std::to_string(::getpid()) + ".txt");
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // Mode "w" empties the file, so a second call checks just its own records. The file is closed
  // before the command starts, since buffered text would otherwise be missing for the child
  // process.
  int verify(const std::string& records) {
    {
      std::FILE* f = std::fopen(path_.c_str(), "w");
      std::fputs(records.c_str(), f);
      std::fclose(f);
    }
    // The single quotes keep paths with spaces as one shell argument each.
    std::string cmd = std::string(TVX_PYTHON) + " '" + testing::fixture_dir() + "/gen_fixtures.py' --verify '" +
                      path_.string() + "'";
    return std::system(cmd.c_str());
  }

  std::filesystem::path path_;
};

// The leading space lets fields be appended straight after the record name, as in "envelope
// shuf_key=... payload=...".
std::string field(const char* k, ByteView v) { return std::string(" ") + k + "=" + to_hex(v); }

TEST_F(GeneratorVerify, OpensWhatWeSeal) {
  std::string records;
  XorShiftRng rng(0xC0FFEE);
  const Bytes keys[] = {Bytes(16, 0x61), Bytes(24, 0x62), Bytes(32, 0x63)};
  Bytes aes(32);
  for (std::size_t i = 0; i < aes.size(); ++i) aes[i] = static_cast<std::uint8_t>(0xF0 ^ i);
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 255u, 1100u, 1472u}) {
    Bytes payload(n);
    rng.fill(payload);
    // The remainder spreads the sizes over the three key lengths: 15 takes the 16-byte key, 16 the
    // 24-byte key and 17 the 32-byte key.
    const Bytes& key = keys[n % 3];
    auto d = shuffle::shuf_packet(payload, key, rng);
    ASSERT_TRUE(d);
    records += "envelope" + field("shuf_key", key) + field("payload", payload) + field("datagram", *d) + "\n";
  }
  // Bodies past 255 bytes go as LZ4 blocks, which the generator decodes with python-lz4.
  for (std::size_t n : {0u, 200u, 256u, 1400u, 20000u}) {
    Bytes body(n);
    if (n < 2000) {
      rng.fill(body);
    } else {
      // A six-byte pattern repeated over 20000 bytes compresses well, while the random bodies
      // above hardly shrink. LZ4 allows many valid encodings of one body, so opening the packet is
      // a check that does not depend on the compressor's choices.
      for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<std::uint8_t>("tunnel"[i % 6]);
    }
    std::uint8_t kind = n % 2 ? wire::kPacketKcp : wire::kPacketFec;
    // The top bit is set, so a reader that took the session for a signed 64-bit number would get a
    // negative value.
    std::uint64_t sid = 0x8000000000000001ull + n;
    auto d = build_data_packet(kind, sid, aes, keys[1], body, rng);
    ASSERT_TRUE(d);
    records += "client_packet kind=" + std::to_string(kind) + " session=" + std::to_string(sid) +
               field("aes_key", aes) + field("shuf_key", keys[1]) + field("body", body) + field("datagram", *d) + "\n";
  }
  EXPECT_EQ(verify(records), 0);

  // The generator does check: a record whose payload differs is refused.
  XorShiftRng r2(1);
  auto d = shuffle::shuf_packet(Bytes{1, 2, 3}, keys[0], r2);
  ASSERT_TRUE(d);
  EXPECT_NE(verify("envelope" + field("shuf_key", keys[0]) + field("payload", Bytes{1, 2, 4}) +
                   field("datagram", *d) + "\n"),
            0);
}

}  // namespace
}  // namespace tvx::plane
