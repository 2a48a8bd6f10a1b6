// Envelopes, LZ4 frames and data packets, cross-checked with an independent script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "crypto.h"
#include "envelope.h"
#include "packet.h"
#include "tvx_plane.h"

namespace tvx::access {
namespace {

// Empty byte strings travel as "-" so that every line keeps its columns.
Bytes hex(std::string_view s) { return s == "-" ? Bytes{} : from_hex(s).value(); }
// Writes the columns that hex() above reads back. Extraction with >> skips runs of spaces, so an
// empty column would vanish and the next one be taken for it.
std::string dash(View v) { return v.empty() ? "-" : to_hex(v); }

TEST(Envelope, SizesFollowThePayloadLength) {
  const Bytes key(16, 0x42);
  struct Case {
    size_t payload;
    size_t cipher;
  };
  // The sizes are 16 bytes plus the payload padded up to the next multiple of 16, with a full
  // extra block when it is already whole. So 15 gives 16 + 16 = 32, 16 gives 16 + 32 = 48, and
  // 1400 gives 16 + 1408 = 1424.
  for (const auto& c : {Case{0, 32}, Case{15, 32}, Case{16, 48}, Case{17, 48}, Case{1400, 1424}}) {
    SCOPED_TRACE(c.payload);
    XorShift rng(99);
    Bytes payload(c.payload, 0xAB);
    Bytes d = seal(view(payload), view(key), rng).value();
    EXPECT_GE(d.size(), c.cipher);
    // Up to 15 junk bytes follow the ciphertext, so the datagram's length alone does not give the
    // exact payload size.
    EXPECT_LT(d.size(), c.cipher + 16);
    auto o = open_envelope(view(d), view(key));
    ASSERT_TRUE(o.payload);
    EXPECT_EQ(*o.payload, payload);
  }
}

TEST(Envelope, DrawOrderFromAKnownSeed) {
  const Bytes key(16, 1);
  // The mirror starts from the same seed and is stepped by hand, so it predicts each value seal()
  // draws. An added, dropped or reordered draw in seal() breaks the match.
  XorShift rng(1), mirror(1);
  Bytes d = seal(view(Bytes{}), view(key), rng).value();
  // Word, four pad draws for 16 pad bytes, the junk-length draw, then the junk.
  uint32_t word = mirror.next();
  for (int i = 0; i < 4; ++i) mirror.next();
  size_t junk = mirror.next() & 15;
  EXPECT_EQ(d.size(), 32 + junk);
  // The junk is cut off first, because CBC takes whole blocks only.
  Bytes plain = cbc_crypt(view(key), view(std::string_view("pW7#tYq2Lm9&Zc4V")), View(d).first(32), false).value();
  EXPECT_EQ(get_be32(plain.data()), word);
  EXPECT_EQ(get_be32(plain.data() + 4), TVX_SHUFFLE_KIND_CRC);
}

// Drawing first and sealing later gives seal()'s bytes and leaves the
// generator alike, for every pad length; so does a data packet built from its
// body's LZ4 frame.
TEST(Envelope, SealingAfterTheDrawsGivesTheSameBytes) {
  const Bytes shuf(16, 0x42), aes(32, 0x17);
  XorShift a(7), b(7);
  for (size_t n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    Bytes payload(n * 23, static_cast<uint8_t>(n));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(payload[i] + i * 7);
    const Bytes want = seal(view(payload), view(shuf), a).value();
    const EnvelopeDraws draws = draw_envelope(payload.size(), b);
    EXPECT_EQ(seal_drawn(view(payload), view(shuf), draws).value(), want);
    EXPECT_EQ(b.state(), a.state());
    EXPECT_EQ(build_server_data_from_frame('A', view(lz4_frame_compress(view(payload))), view(aes)).value(),
              build_server_data('A', view(payload), view(aes)).value());
  }
}

TEST(Envelope, OpenerErrorsInOrder) {
  const Bytes key(16, 7), other(16, 8);
  XorShift rng(5);
  Bytes good = seal(view(std::string_view("hello, tunnel")), view(key), rng).value();
  // One byte less than a block is refused before the key matters. The 20-byte key fails next, and
  // a wrong key of valid length gets as far as decrypting to noise, which shows up as Magic.
  EXPECT_EQ(open_envelope(View(good).first(15), view(key)).error, OpenError::TooShort);
  EXPECT_EQ(open_envelope(view(good), view(Bytes(20, 7))).error, OpenError::Key);
  EXPECT_EQ(open_envelope(view(good), view(other)).error, OpenError::Magic);
  // When CBC decrypts, a changed ciphertext byte garbles its own block and flips the same bit in
  // the following block, if there is one. Both edits below are checked for refusal only, not for
  // which error is given.
  Bytes bad = good;
  bad[12] ^= 1;  // first block: the length or payload fields
  EXPECT_FALSE(open_envelope(view(bad), view(key)).payload);
  Bytes crc = good;
  crc[16 + 5] ^= 1;  // second block flips the payload byte at offset 5 of the first
  auto o = open_envelope(view(crc), view(key));
  EXPECT_FALSE(o.payload);
}

TEST(Lz4Frame, StoredUpTo255AndBlockBeyond) {
  Bytes small(255, 3), big(256, 3);
  Bytes f = lz4_frame_compress(view(small));
  // One tag byte plus the 255 bytes as they are; tag 0 means stored and tag 1 an LZ4 block.
  EXPECT_EQ(f.size(), 256u);
  EXPECT_EQ(f[0], 0);
  Bytes g = lz4_frame_compress(view(big));
  EXPECT_EQ(g[0], 1);
  EXPECT_LT(g.size(), 256u);
  EXPECT_EQ(lz4_frame_decompress(view(g)), big);
  EXPECT_EQ(lz4_frame_compress({}), Bytes{0});
  EXPECT_TRUE(lz4_frame_decompress(view(Bytes{0})).empty());
  EXPECT_TRUE(lz4_frame_decompress(view(Bytes{1})).empty());
  // Data with an unknown tag comes back whole, tag included, while a broken LZ4 block below gives
  // an empty result. Empty can thus mean either no content or a failure.
  EXPECT_EQ(lz4_frame_decompress(view(Bytes{2, 9, 8, 7})), (Bytes{2, 9, 8, 7}));
  Bytes run(1 << 20, 0x55);  // expands far beyond c + 256: needs the buffer to grow
  EXPECT_EQ(lz4_frame_decompress(view(lz4_frame_compress(view(run)))), run);
  EXPECT_TRUE(lz4_frame_decompress(view(Bytes{1, 0xFF, 0xFF, 0xFF})).empty());
}

TEST(DataPacket, ClientPacketOfA200ByteFrame) {
  Bytes aes(16, 0x11);
  Bytes p = build_client_data('A', 0x0102030405060708, view(Bytes(200, 0xEE)), view(aes)).value();
  EXPECT_EQ(p.size(), 233u);
  auto d = open_client_data(view(p), view(aes));
  ASSERT_TRUE(d);
  // The session id travels twice, and the opener hands back both copies so that a caller can
  // compare them.
  EXPECT_EQ(d->outer_sid, 0x0102030405060708u);
  EXPECT_EQ(d->inner_sid, 0x0102030405060708u);
  EXPECT_EQ(d->contents, Bytes(200, 0xEE));
  // One byte short is enough for the packet to be refused.
  EXPECT_FALSE(open_client_data(View(p).first(232), view(aes)));
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int rc = pclose(p);
  // pclose gives the wait status and not the exit code, so a script that exits with 1 reads as
  // "exit 256". The text never equals an expected output, and it carries the script's own messages
  // into the test failure.
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

// Unique per process: other builds may run this test at the same time.
std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "tvx-as-" + std::to_string(getpid()) + "-" + name;
}

std::string script_cmd(const std::string& verb, const std::string& path) {
  char kinds[64];
  // The kind words are passed on the command line, so the script uses the same values as this
  // build.
  std::snprintf(kinds, sizeof kinds, " 0x%08X 0x%08X", TVX_SHUFFLE_KIND_CRC, TVX_SHUFFLE_KIND_PLAIN);
  return std::string(TVX_PYTHON) + " " + TVX_SOURCE_DIR "/testing/access_server/tests/crosscheck.py " + verb + " " +
         path + kinds + " 2>&1";
}

TEST(CrossCheck, WeOpenWhatTheScriptSealed) {
  std::string path = temp_path("from_script.txt");
  // Standard error is merged into the output, so a mere Python warning fails this too.
  ASSERT_EQ(run(script_cmd("make", path)), "");
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string tag, key;
    f >> tag >> key;
    // An "env" line holds key, datagram and payload. Other lines hold the envelope key, the AES
    // key, the session id, the datagram and the contents.
    if (tag == "env") {
      std::string d, want;
      f >> d >> want;
      auto o = open_envelope(view(hex(d)), view(hex(key)));
      ASSERT_TRUE(o.payload) << line;
      EXPECT_EQ(*o.payload, hex(want));
    } else {
      std::string aes, d, want;
      uint64_t sid = 0;
      f >> aes >> sid >> d >> want;
      auto o = open_envelope(view(hex(d)), view(hex(key)));
      ASSERT_TRUE(o.payload) << line;
      auto c = open_client_data(view(*o.payload), view(hex(aes)));
      ASSERT_TRUE(c) << line;
      EXPECT_EQ(c->outer_sid, sid);
      EXPECT_EQ(c->inner_sid, sid);
      EXPECT_EQ(c->contents, hex(want));
    }
    ++n;
  }
  // Guards against an empty or shortened file, for which the loop would pass without checking
  // anything.
  EXPECT_EQ(n, 12);
  std::remove(path.c_str());
}

TEST(CrossCheck, ScriptOpensWhatWeSealed) {
  std::string path = temp_path("from_cpp.txt");
  std::ofstream out(path);
  XorShift rng(2024);
  int n = 0;
  for (size_t size : {0, 1, 15, 16, 17, 1400}) {
    // Odd sizes get a 32-byte key and even ones a 24-byte key; the data packets below use 16
    // bytes, so all three AES key lengths are crossed with the script.
    Bytes key(size % 2 ? 32 : 24, static_cast<uint8_t>(size));
    Bytes payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    out << "env " << to_hex(view(key)) << " " << to_hex(view(*seal(view(payload), view(key), rng))) << " "
        << dash(view(payload)) << "\n";
    ++n;
  }
  for (size_t size : {10, 255, 256, 3000}) {
    Bytes shuf(16, 0x21), aes(16, 0x5C);
    Bytes body(size);
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<uint8_t>(i / 64);
    Bytes packet = build_server_data('A', view(body), view(aes)).value();
    out << "sdata " << to_hex(view(shuf)) << " " << to_hex(view(aes)) << " "
        << to_hex(view(*seal(view(packet), view(shuf), rng))) << " " << to_hex(view(body)) << "\n";
    ++n;
  }
  // The script is another process, so buffered lines have to reach the file before it runs.
  out.close();
  EXPECT_EQ(run(script_cmd("check", path)), "checked " + std::to_string(n) + "\n");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tvx::access
