/*
 * Checks the packet envelope together with the CRC-32 and the xorshift generator it uses. Sealing
 * puts a random word, a kind, the payload length, the payload, its CRC and random padding into
 * whole AES-CBC blocks, then appends up to 15 unencrypted junk bytes; opening reverses this and
 * checks as it goes. Generator state is shared along the whole path, so the number and order of
 * draws decide the bytes. The tests replay them with a second generator of the same seed. Faulty
 * envelopes are built by hand, since the sealer does not produce them.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "shuffle.h"
#include "support/bytes.h"

namespace tvx::plane {
namespace {

using shuffle::ShuffleError;
using testing::bytes_of;
using testing::hex;

// 24 bytes, the size of an AES-192 key. The 20-byte keys used further down have no valid AES size.
const Bytes kKey = hex("000102030405060708090a0b0c0d0e0f1011121314151617");

void put_be32(Bytes& b, std::uint32_t v) {
  // The highest byte goes first: 0x01020304 is appended as 01 02 03 04.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// An envelope built by hand from plaintext words, for the opener's checks.
Bytes craft(std::uint32_t kind, std::uint32_t len, ByteView rest, std::size_t junk = 0) {
  Bytes plain;
  put_be32(plain, 0xA5A5A5A5);
  put_be32(plain, kind);
  // The length is written as given and not compared with rest, so an envelope can claim more than
  // it holds.
  put_be32(plain, len);
  plain.insert(plain.end(), rest.begin(), rest.end());
  // Rounds up to whole blocks: 12 header bytes plus 8 make 20 and grow to 32. Unlike in the
  // sealer, 12 + 4 = 16 gets no padding at all.
  plain.resize((plain.size() + 15) / 16 * 16, 0xCC);
  auto ct = aes_cbc::cbc_crypt(kKey, wire::iv_bytes(wire::kShuffleIv), plain, true);
  // Junk is added after encryption, so it is not part of any cipher block.
  ct->resize(ct->size() + junk, 0x77);
  return *ct;
}

Bytes be32(std::uint32_t v) {
  Bytes b;
  put_be32(b, v);
  return b;
}

TEST(Shuffle, Crc32IsZlibs) {
  EXPECT_EQ(shuffle::crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(shuffle::crc32({}), 0u);
  EXPECT_EQ(shuffle::crc32(bytes_of("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

// The folding CRC works in 16- to 256-byte pieces with a byte-wise head and
// tail: every length around those sizes, at every start alignment, must give
// zlib's value.
TEST(Shuffle, Crc32MatchesZlibAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  // The spare 64 bytes leave room for the longest length at the highest start offset, 4096 + 16.
  Bytes buf(4096 + 64);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  const std::size_t lengths[] = {1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129,
                                 255, 256, 257, 511, 512, 513, 1023, 1024, 1400, 1457, 1500, 4096};
  for (std::size_t len : lengths) {
    for (std::size_t at = 0; at < 17; ++at) {
      const ByteView v(buf.data() + at, len);
      const auto want = static_cast<std::uint32_t>(::crc32(0L, v.data(), static_cast<uInt>(v.size())));
      EXPECT_EQ(shuffle::crc32(v), want) << "length " << len << " at " << at;
    }
  }
  // All zeros and all ones are where a wrong start or final xor shows.
  for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
    const Bytes v(1400, fill);
    EXPECT_EQ(shuffle::crc32(v), static_cast<std::uint32_t>(::crc32(0L, v.data(), static_cast<uInt>(v.size()))));
  }
}

TEST(Shuffle, XorShiftDrawsAndFill) {
  XorShiftRng rng(1);
  // From state 1, xorshift with shifts 13, 17 and 5 gives 1 ^ 8192 = 8193, then no change, then
  // 8193 ^ 262176 = 270369.
  EXPECT_EQ(rng.next(), 270369u);
  EXPECT_EQ(rng.next(), 67634689u);
  EXPECT_EQ(rng.next(), 2647435461u);

  XorShiftRng f(0xDEADBEEF);
  Bytes six(6);
  f.fill(six);  // two draws; the second gives only its two low bytes
  // Each draw is written low byte first. The second draw is 0x8E1D9142, so the last two bytes are
  // 42 91 and its upper half is discarded.
  EXPECT_EQ(testing::to_hex(six), "b7207d474291");
  EXPECT_EQ(f.state(), 2384302402u);
  f.fill(std::span<std::uint8_t>());
  EXPECT_EQ(f.state(), 2384302402u);  // an empty buffer draws nothing

  XorShiftRng zero(0);
  // Shifts and xors cannot leave zero, so a generator seeded with 0 yields nothing but zeros.
  EXPECT_EQ(zero.next(), 0u);
}

// Sizes follow 32 + 16 * floor(n / 16) + junk, and every draw is accounted for.
TEST(Shuffle, SealSizesAndDrawOrder) {
  struct Case {
    std::size_t n;
    std::size_t ciphertext;
    std::size_t pad;
  };
  // Header and CRC take 16 bytes, and the padding is 1 to 16 bytes, never none. For n = 100 that
  // is 116 + 12 = 128; n = 16 already fills 32 bytes and still gets a whole block more.
  const Case cases[] = {{0, 32, 16}, {15, 32, 1}, {16, 48, 16}, {17, 48, 15}, {100, 128, 12}, {1400, 1424, 8}};
  for (const auto& c : cases) {
    for (std::uint32_t seed : {1u, 0x9E3779B9u, 12345u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(::testing::Message() << "n=" << c.n << " seed=" << seed);
      Bytes payload(c.n, 0x3C);
      XorShiftRng rng(seed);
      auto d = shuffle::shuf_packet(payload, kKey, rng);
      ASSERT_TRUE(d);

      // The replay must keep the sealer's order: the word, the padding, the junk length from the
      // low four bits, then the junk. Swapping two draws would change every later byte.
      XorShiftRng replay(seed);
      std::uint32_t word = replay.next();
      Bytes pad(c.pad);
      replay.fill(pad);
      std::size_t junk = replay.next() & 0x0F;
      Bytes junk_bytes(junk);
      replay.fill(junk_bytes);
      // Equal states show that the sealer drew nothing beyond these steps.
      EXPECT_EQ(rng.state(), replay.state());
      ASSERT_EQ(d->size(), c.ciphertext + junk);
      EXPECT_EQ(Bytes(d->end() - junk, d->end()), junk_bytes);

      // Only the whole blocks are decrypted; the junk behind them would break the block size.
      auto plain = aes_cbc::cbc_crypt(kKey, wire::iv_bytes(wire::kShuffleIv), ByteView(*d).first(c.ciphertext), false);
      ASSERT_TRUE(plain);
      Bytes head = be32(word);
      Bytes kind = be32(wire::kShuffleKindCrc);
      head.insert(head.end(), kind.begin(), kind.end());
      Bytes len = be32(static_cast<std::uint32_t>(c.n));
      head.insert(head.end(), len.begin(), len.end());
      EXPECT_EQ(Bytes(plain->begin(), plain->begin() + 12), head);
      EXPECT_EQ(Bytes(plain->end() - c.pad, plain->end()), pad);
      // The CRC follows the payload directly, high byte first, and covers the payload alone, not
      // the header or the padding.
      EXPECT_EQ(Bytes(plain->begin() + 12 + c.n, plain->begin() + 16 + c.n), be32(shuffle::crc32(payload)));

      auto opened = shuffle::deshuf_packet(*d, kKey);
      ASSERT_TRUE(opened);
      EXPECT_EQ(*opened, payload);
    }
  }
}

TEST(Shuffle, KeyedContextSealsTheSameBytes) {
  auto cipher = aes_cbc::Cipher::create(kKey);
  ASSERT_TRUE(cipher);
  // Both generators run on through the loop, so a single draw of difference would also spoil the
  // later packets. Equal output from the reused cipher shows that no chaining state is carried
  // from one packet to the next.
  XorShiftRng a(77), b(77);
  for (std::size_t n : {0u, 33u, 500u}) {
    Bytes payload(n, 0x11);
    auto x = shuffle::shuf_packet(payload, kKey, a);
    auto y = shuffle::shuf_packet(payload, *cipher, b);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(*x, *y);
    auto opened = shuffle::deshuf_packet(*y, *cipher);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, payload);
  }
}

TEST(Shuffle, BadKeyFailsAfterTheHeaderDraws) {
  XorShiftRng rng(5);
  auto d = shuffle::shuf_packet(Bytes(3), Bytes(20), rng);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), ShuffleError::Key);
  XorShiftRng replay(5);
  replay.next();  // the word
  // 19 bytes are padded to 32, so 13 are drawn. The key is refused only after that, and the junk
  // is not drawn, so a failed call still moves the generator forward.
  Bytes pad(13);  // 12 + 3 + 4 = 19 bytes so far
  replay.fill(pad);
  EXPECT_EQ(rng.state(), replay.state());
}

TEST(Shuffle, OpenerChecksInOrder) {
  Bytes payload = bytes_of("abcd");
  Bytes with_crc = payload;
  Bytes crc = be32(shuffle::crc32(payload));
  with_crc.insert(with_crc.end(), crc.begin(), crc.end());
  Bytes bad_crc = payload;
  Bytes wrong = be32(shuffle::crc32(payload) ^ 1);
  bad_crc.insert(bad_crc.end(), wrong.begin(), wrong.end());

  struct Case {
    const char* name;
    Bytes datagram;
    Bytes key;
    std::optional<ShuffleError> error;
  };
  // Each case breaks one check while passing those before it: size, key, kind, length, CRC. Where
  // a case is faulty in two ways, the earlier check must win. An empty error means the envelope
  // opens and returns the payload.
  const Case cases[] = {
      {"15 bytes, even with a bad key", Bytes(15), Bytes(20), ShuffleError::TooShort},
      {"bad key", Bytes(16), Bytes(20), ShuffleError::Key},
      {"unknown kind beats a huge length", craft(0x01020304, 0xFFFFFFFF, {}), kKey, ShuffleError::Magic},
      {"length past the end", craft(wire::kShuffleKindCrc, 5, {}), kKey, ShuffleError::Truncated},
      {"length past the end, plain kind", craft(wire::kShuffleKindPlain, 100, payload), kKey, ShuffleError::Truncated},
      {"no room for the CRC", craft(wire::kShuffleKindCrc, 4, payload), kKey, ShuffleError::Truncated},
      {"CRC differs", craft(wire::kShuffleKindCrc, 4, bad_crc), kKey, ShuffleError::Crc},
      {"CRC right", craft(wire::kShuffleKindCrc, 4, with_crc), kKey, std::nullopt},
      {"plain kind needs no CRC", craft(wire::kShuffleKindPlain, 4, payload), kKey, std::nullopt},
      {"junk after whole blocks is not read", craft(wire::kShuffleKindCrc, 4, with_crc, 15), kKey, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = shuffle::deshuf_packet(c.datagram, c.key);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << shuffle::error_name(r.error());
    } else {
      ASSERT_TRUE(r) << shuffle::error_name(r.error());
      EXPECT_EQ(*r, payload);
    }
  }
}

TEST(Shuffle, TamperingAndForeignKeys) {
  XorShiftRng rng(2024);
  Bytes payload(40);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  auto d = shuffle::shuf_packet(payload, kKey, rng);
  ASSERT_TRUE(d);

  // Ciphertext block 2 decrypts to payload bytes 4-19: flipping a bit there
  // garbles them and one byte of block 3, leaving the header intact.
  Bytes hit_payload = *d;
  // Byte 20 lies in the second block. CBC carries the flipped bit over to byte 36 of the
  // plaintext, which is payload byte 24.
  hit_payload[20] ^= 0x01;
  auto r = shuffle::deshuf_packet(hit_payload, kKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ShuffleError::Crc);

  Bytes other_key = kKey;
  // With another key the first block decrypts to noise, so the kind already fails and the CRC is
  // not reached.
  other_key[0] ^= 0x80;
  r = shuffle::deshuf_packet(*d, other_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ShuffleError::Magic);

  // An empty payload's second block is nothing but pad, which is not checked.
  XorShiftRng rng2(9);
  auto e = shuffle::shuf_packet({}, kKey, rng2);
  ASSERT_TRUE(e);
  (*e)[17] ^= 0xFF;
  auto opened = shuffle::deshuf_packet(*e, kKey);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  // A 47-byte datagram: 32 bytes decrypted, 15 ignored.
  XorShiftRng rng3(3);
  Bytes p15(15, 0xAB);
  auto f = shuffle::shuf_packet(p15, kKey, rng3);
  ASSERT_TRUE(f);
  // Cutting to 32 first removes however much junk was drawn, so that exactly 15 known bytes follow
  // the two blocks.
  f->resize(32);
  f->resize(47, 0xEE);
  opened = shuffle::deshuf_packet(*f, kKey);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, p15);
}

}  // namespace
}  // namespace tvx::plane
