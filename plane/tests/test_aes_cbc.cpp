#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "aes_cbc.h"
#include "support/bytes.h"
#include "support/nist_cbc.h"

namespace tvx::plane {
namespace {

using testing::bytes_of;
using testing::hex;
using testing::to_hex;

using testing::kNist;
using testing::kNistIv;
using testing::kNistPlain;

// CBC XORs the IV into the first plaintext block before encrypting it, so doing that here and then
// using an all-zero IV gives the same ciphertext. XOR undoes itself, which lets the same helper
// restore the plaintext after decryption. Both buffers must hold at least 16 bytes, as no length
// is checked.
void xor_first_block(Bytes& b, const Bytes& iv) {
  for (std::size_t i = 0; i < 16; ++i) b[i] ^= iv[i];
}

// The vectors' IV starts with a zero byte, which the IV rule turns into all
// zeros; folding the IV into the first block keeps the vectors exact.
TEST(AesCbc, NistCbcVectorsAllKeySizes) {
  for (const auto& c : kNist) {
    SCOPED_TRACE(c.name);
    Bytes key = hex(c.key);
    Bytes expected = hex(c.cipher);
    Bytes folded = kNistPlain;
    xor_first_block(folded, kNistIv);

    auto enc = aes_cbc::encode_aes(key, folded, true, kNistIv);
    ASSERT_TRUE(enc);
    EXPECT_EQ(to_hex(*enc), to_hex(expected));  // 64 bytes in, 64 out: no padding block

    // The lower-level call must apply the same IV rule: it too gets the unmodified IV, and would
    // differ in the first block if it used those bytes as they stand.
    auto via_core = aes_cbc::cbc_crypt(key, kNistIv, folded, true);
    ASSERT_TRUE(via_core);
    EXPECT_EQ(*via_core, expected);

    auto dec = aes_cbc::decode_aes(key, expected, true, kNistIv);
    ASSERT_TRUE(dec);
    // Decrypting with the zero IV leaves the first block still XORed with the NIST IV, so it is
    // folded out before comparing.
    xor_first_block(*dec, kNistIv);
    EXPECT_EQ(to_hex(*dec), to_hex(kNistPlain));
  }
}

TEST(AesCbc, EcbBlockMatchesNist) {
  // SP 800-38A F.1.1, first block.
  Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes block = hex("6bc1bee22e409f96e93d7e117393172a");
  // The span views the block's own storage, so both calls work in place and the decryption starts
  // from the ciphertext left by the encryption.
  std::span<std::uint8_t, 16> b(block.data(), 16);
  ASSERT_TRUE(aes_cbc::encrypt_block(key, b));
  EXPECT_EQ(to_hex(block), "3ad77bb40d7a3660a89ecaf32466ef97");
  ASSERT_TRUE(aes_cbc::decrypt_block(key, b));
  EXPECT_EQ(to_hex(block), "6bc1bee22e409f96e93d7e117393172a");

  // ECB mode: blocks are independent and the IV plays no part.
  Bytes two = hex("6bc1bee22e409f96e93d7e117393172a 6bc1bee22e409f96e93d7e117393172a");
  // Passing false selects ECB. Two equal plaintext blocks must give two equal ciphertext blocks,
  // which chaining would prevent.
  auto enc = aes_cbc::encode_aes(key, two, false, bytes_of("anything-at-all!"));
  ASSERT_TRUE(enc);
  EXPECT_EQ(to_hex(*enc), "3ad77bb40d7a3660a89ecaf32466ef973ad77bb40d7a3660a89ecaf32466ef97");
  // An empty IV here, unlike the 16 bytes used to encrypt, shows that ECB decryption does not
  // depend on it either.
  auto dec = aes_cbc::decode_aes(key, *enc, false, {});
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, two);
}

TEST(AesCbc, ZeroPaddingOnlyToTheNextBlock) {
  Bytes key(16, 0x42);
  Bytes iv = bytes_of("9135792468024613");
  // Sizes round up to a multiple of 16: 17 becomes 32, while 16 stays 16 and 0 stays 0. A scheme
  // such as PKCS#7 would add a full block in those last two cases.
  struct Case {
    std::size_t in;
    std::size_t out;
  };
  for (Case c : {Case{0, 0}, Case{1, 16}, Case{15, 16}, Case{16, 16}, Case{17, 32}, Case{32, 32}, Case{33, 48}}) {
    SCOPED_TRACE(c.in);
    Bytes data(c.in);
    // Values run from 0xA0 to at most 0xC0, so no data byte is zero and the padding stands out
    // from it.
    for (std::size_t i = 0; i < c.in; ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
    for (bool cbc : {true, false}) {
      auto enc = aes_cbc::encode_aes(key, data, cbc, iv);
      ASSERT_TRUE(enc);
      ASSERT_EQ(enc->size(), c.out);
      auto dec = aes_cbc::decode_aes(key, *enc, cbc, iv);
      ASSERT_TRUE(dec);
      Bytes expected = data;
      // Zero padding cannot be told from data that ends in zeros, so a caller that needs the exact
      // length must carry it separately.
      expected.resize(c.out, 0);  // the padding is kept
      EXPECT_EQ(*dec, expected);
    }
  }
}

TEST(AesCbc, RefusesBadKeysAndPartialBlocks) {
  Bytes iv = bytes_of("9135792468024613");
  Bytes block(16, 1);
  // AES keys are 16, 24 or 32 bytes long, so 20 must be refused by each entry point used below.
  Bytes key20(20, 7);
  EXPECT_FALSE(aes_cbc::encode_aes(key20, block, true, iv));
  // The key is checked even when there is no data to encrypt; otherwise this call could pass as an
  // empty success.
  EXPECT_FALSE(aes_cbc::encode_aes(key20, {}, true, iv));
  EXPECT_FALSE(aes_cbc::decode_aes(key20, block, true, iv));
  EXPECT_FALSE(aes_cbc::encode_aes_with_len(key20, block, true, iv));
  EXPECT_FALSE(aes_cbc::cbc_crypt(key20, iv, block, true));
  EXPECT_FALSE(aes_cbc::Cipher::create(key20));
  std::span<std::uint8_t, 16> b(block.data(), 16);
  EXPECT_FALSE(aes_cbc::encrypt_block(key20, b));
  EXPECT_FALSE(aes_cbc::decrypt_block(key20, b));

  // This key has a valid size, so the refusals that follow come from the data length alone.
  Bytes key(32, 7);
  for (bool cbc : {true, false}) {
    EXPECT_FALSE(aes_cbc::decode_aes(key, Bytes(15), cbc, iv));
    EXPECT_FALSE(aes_cbc::decode_aes(key, Bytes(17), cbc, iv));
    // Zero bytes count as a whole number of blocks, so the result is present but empty, which
    // differs from a refusal.
    auto empty = aes_cbc::decode_aes(key, {}, cbc, iv);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }
  // Unlike encode_aes, this call does not pad, so 17 bytes are refused when encrypting as well as
  // when decrypting.
  EXPECT_FALSE(aes_cbc::cbc_crypt(key, iv, Bytes(17), true));
  EXPECT_FALSE(aes_cbc::cbc_crypt(key, iv, Bytes(17), false));
}

TEST(AesCbc, IvIsReadLikeACString) {
  auto iv_of = [](Bytes b) { return to_hex(aes_cbc::effective_iv(b)); };
  const std::string zeros(32, '0');
  // A missing IV is replaced by a fixed 16-character text, not by zeros.
  EXPECT_EQ(iv_of({}), to_hex(bytes_of("6180339887498948")));
  EXPECT_EQ(iv_of(bytes_of("ABCDEFGHIJKLMNOPQRST")), to_hex(bytes_of("ABCDEFGHIJKLMNOP")));
  // Reading stops at the first zero byte, so "cd" is lost: two bytes remain and 14 zero bytes, or
  // 28 hex digits, fill the block.
  EXPECT_EQ(iv_of(Bytes{'a', 'b', 0, 'c', 'd'}), "6162" + std::string(28, '0'));
  EXPECT_EQ(iv_of(Bytes{0, 'x', 'y'}), zeros);
  EXPECT_EQ(iv_of(bytes_of("12345")), "3132333435" + std::string(22, '0'));

  // The rule is what the cipher uses: equal effective IVs give equal output.
  Bytes key(16, 3);
  Bytes data(48, 9);
  auto a = aes_cbc::encode_aes(key, data, true, Bytes{'a', 'b', 0, 'c', 'd'});
  Bytes ab(16, 0);
  ab[0] = 'a';
  ab[1] = 'b';
  auto b = aes_cbc::encode_aes(key, data, true, ab);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(AesCbc, WithLenPrefixesTheBigEndianLength) {
  Bytes key(24, 5);
  Bytes iv = bytes_of("9135792468024613");
  struct Case {
    std::size_t in;
    // The four length bytes count before rounding: 12 + 4 fills one block, 13 + 4 = 17 needs two,
    // and 300 + 4 = 304 is exactly 19 blocks.
    std::size_t out;
  };
  for (Case c : {Case{0, 16}, Case{12, 16}, Case{13, 32}, Case{300, 304}}) {
    SCOPED_TRACE(c.in);
    Bytes data(c.in, 0xEE);
    auto enc = aes_cbc::encode_aes_with_len(key, data, true, iv);
    ASSERT_TRUE(enc);
    ASSERT_EQ(enc->size(), c.out);
    auto dec = aes_cbc::decode_aes(key, *enc, true, iv);
    ASSERT_TRUE(dec);
    // The first byte is widened to unsigned before its shift by 24, since a value of 0x80 or more
    // would not fit a signed 32-bit int.
    std::uint32_t len = (std::uint32_t{(*dec)[0]} << 24) | ((*dec)[1] << 16) | ((*dec)[2] << 8) | (*dec)[3];
    EXPECT_EQ(len, c.in);
    // Data starts after the four length bytes, and the length cuts off the padding.
    EXPECT_EQ(Bytes(dec->begin() + 4, dec->begin() + 4 + c.in), data);
  }
}

TEST(AesCbc, GenerateIvKeyDoublesTheDecimalText) {
  struct Case {
    std::uint32_t n;
    const char* iv;
  };
  // The digits repeat until 16 characters are filled and the rest is cut: 12345 gives three copies
  // and a final 1. Zero gives sixteen '0' characters, not zero bytes, so the string-like IV rule
  // leaves it whole.
  const Case cases[] = {
      {7, "7777777777777777"},          {12345, "1234512345123451"}, {0, "0000000000000000"},
      {99999999, "9999999999999999"},   {1234567, "1234567123456712"}, {4294967295u, "4294967295429496"},
      {10, "1010101010101010"},
  };
  for (const auto& c : cases) {
    auto iv = aes_cbc::generate_aes_iv_key(c.n);
    EXPECT_EQ(std::string(iv.begin(), iv.end()), c.iv) << c.n;
  }
}

// One keyed context serves many messages: each call must start from its own IV.
TEST(AesCbc, CipherResetsTheIvOnEveryCall) {
  Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  auto c = aes_cbc::Cipher::create(key);
  ASSERT_TRUE(c);
  Bytes data(40, 0x5A);
  auto iv1 = aes_cbc::generate_aes_iv_key(7);
  auto iv2 = aes_cbc::generate_aes_iv_key(12345);
  // The second round begins with whatever chaining state the first one left, so a context that
  // kept it would fail here.
  for (int round = 0; round < 2; ++round) {
    // The last argument chooses the length prefix. Both forms end at 48 bytes, from 40 and from
    // 44.
    auto e1 = c->cbc_encrypt_padded(iv1, data, false);
    auto e2 = c->cbc_encrypt_padded(iv2, data, true);
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(*e1, *aes_cbc::encode_aes(key, data, true, iv1));
    EXPECT_EQ(*e2, *aes_cbc::encode_aes_with_len(key, data, true, iv2));
    auto d1 = c->cbc_crypt(iv1, *e1, false);
    ASSERT_TRUE(d1);
    EXPECT_EQ(Bytes(d1->begin(), d1->begin() + 40), data);
    EXPECT_FALSE(c->cbc_crypt(iv1, Bytes(20), false));  // a refused call leaves the context usable
  }
}

// Cross-check with the openssl command line tool on IVs of the tunnel.
TEST(AesCbc, MatchesOpensslCommandLine) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("tvx-aes-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Five whole blocks, because openssl with -nopad refuses a partial one.
  Bytes data(80);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(dir / "in", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  const char* keys[] = {"000102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f1011121314151617",
                        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"};
  // Both texts are 16 characters with no zero byte, so the IV rule leaves them unchanged and
  // openssl can be given the same bytes.
  for (const char* ivtext : {"pW7#tYq2Lm9&Zc4V", "9135792468024613"}) {
    for (const char* k : keys) {
      Bytes key = hex(k);
      std::string alg = "aes-" + std::to_string(key.size() * 8) + "-cbc";
      // The IV goes in as hex, so its punctuation does not reach the shell.
      std::string cmd = "openssl enc -" + alg + " -nopad -K " + k + " -iv " + to_hex(bytes_of(ivtext)) + " -in '" +
                        (dir / "in").string() + "' -out '" + (dir / "out").string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
      std::ifstream f(dir / "out", std::ios::binary);
      Bytes theirs((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      auto ours = aes_cbc::encode_aes(key, data, true, bytes_of(ivtext));
      ASSERT_TRUE(ours);
      EXPECT_EQ(to_hex(*ours), to_hex(theirs)) << alg << " " << ivtext;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tvx::plane
