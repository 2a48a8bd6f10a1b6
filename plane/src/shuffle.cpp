/*
 * Seals payloads into envelopes and opens them again. Sealing lays out the plaintext, encrypts it
 * and appends junk; opening cuts the datagram to whole blocks, decrypts it and checks kind, length
 * and checksum before handing back the payload. The overloads that take raw key bytes build a
 * cipher for the one call, the others use the caller's. All randomness comes from the caller's
 * generator in a fixed order (leading word, pad, junk length, junk), so equal state, key and
 * payload give equal envelopes.
 */
#include "shuffle.h"

#include <isa-l/crc.h>

#include <optional>

namespace tvx::plane {
namespace {

void put_be32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

ByteView shuffle_iv() { return wire::iv_bytes(wire::kShuffleIv); }

// Everything up to the encryption, in the order that fixes the random draws.
Bytes plaintext(ByteView payload, XorShiftRng& rng) {
  // Covers the payload alone; the header words and the pad are outside the checksum.
  std::uint32_t crc = shuffle::crc32(payload);
  Bytes plain;
  std::size_t used = wire::kShuffleHeader + payload.size() + wire::kShuffleCrc;
  // Always 1 to 16 bytes: a 4-byte payload uses 20 and gets 12, while a 16-byte one uses 32 and
  // gets a whole extra block.
  std::size_t pad = wire::kAesBlock - used % wire::kAesBlock;
  plain.reserve(used + pad);
  // The IV is fixed, so this word in the first block is what makes equal payloads encrypt
  // differently, CBC carrying the change into later blocks.
  put_be32(plain, rng.next());
  put_be32(plain, wire::kShuffleKindCrc);
  put_be32(plain, static_cast<std::uint32_t>(payload.size()));
  plain.insert(plain.end(), payload.begin(), payload.end());
  put_be32(plain, crc);
  plain.resize(used + pad);
  rng.fill(std::span(plain).subspan(used));
  return plain;
}

// The junk-length draw is made even when it gives no junk.
Result<Bytes, shuffle::ShuffleError> add_junk(std::optional<Bytes> sealed, XorShiftRng& rng) {
  // A failed encryption returns before the junk draws, so only the draws made by plaintext have
  // been used.
  if (!sealed) return fail(shuffle::ShuffleError::Key);
  std::uint32_t junk = rng.next() & wire::kShuffleJunkMask;
  std::size_t at = sealed->size();
  sealed->resize(at + junk);
  rng.fill(std::span(*sealed).subspan(at));
  return std::move(*sealed);
}

// Each size check comes before the read that relies on it. The kind is tested before the full
// header is required, so a short buffer with an unknown kind reports Magic, not Truncated.
Result<Bytes, shuffle::ShuffleError> open(std::optional<Bytes> plain) {
  using shuffle::ShuffleError;
  if (!plain) return fail(ShuffleError::Key);
  Bytes& p = *plain;
  if (p.size() < 8) return fail(ShuffleError::Truncated);
  std::uint32_t kind = get_be32(p.data() + 4);
  if (kind != wire::kShuffleKindCrc && kind != wire::kShuffleKindPlain) return fail(ShuffleError::Magic);
  if (p.size() < wire::kShuffleHeader) return fail(ShuffleError::Truncated);
  std::uint32_t len = get_be32(p.data() + 8);
  std::size_t left = p.size() - wire::kShuffleHeader;
  // The length comes from the datagram, so it is held against the bytes present before a view is
  // made. This also keeps left - len below from wrapping.
  if (len > left) return fail(ShuffleError::Truncated);
  ByteView payload(p.data() + wire::kShuffleHeader, len);
  if (kind == wire::kShuffleKindCrc) {
    if (left - len < wire::kShuffleCrc) return fail(ShuffleError::Truncated);
    if (get_be32(payload.data() + len) != shuffle::crc32(payload)) return fail(ShuffleError::Crc);
  }
  // The payload moves to the front of the decrypted buffer: no second one.
  p.erase(p.begin(), p.begin() + wire::kShuffleHeader);
  // Cuts off the checksum and pad that followed the payload. The view made earlier no longer
  // matches the buffer after the erase, hence the use of len.
  p.resize(len);
  return std::move(p);
}

}  // namespace

// A tail shorter than 4 bytes still costs a full draw: 5 bytes take two, and the unused 3 bytes of
// the second are dropped. An empty span takes none.
void XorShiftRng::fill(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); i += 4) {
    std::uint32_t r = next();
    for (std::size_t k = 0; k < 4 && i + k < out.size(); ++k) out[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
  }
}

namespace shuffle {

const char* error_name(ShuffleError e) {
  switch (e) {
    case ShuffleError::TooShort: return "too short";
    case ShuffleError::Magic: return "magic";
    case ShuffleError::Crc: return "crc";
    case ShuffleError::Key: return "key";
    case ShuffleError::Truncated: return "truncated";
  }
  return "unknown";
}

std::uint32_t crc32(ByteView bytes) {
  // The same CRC as zlib's (reflected 0xEDB88320, all-ones start, complemented
  // result), folded with carry-less multiplies where the CPU has them.
  return crc32_gzip_refl(0, bytes.data(), bytes.size());
}

// The plaintext is built before the key is tried, so its draws are spent even if the key is
// refused.
Result<Bytes, ShuffleError> shuf_packet(ByteView payload, ByteView shuf_key, XorShiftRng& rng) {
  Bytes plain = plaintext(payload, rng);
  auto cipher = aes_cbc::Cipher::create(shuf_key);
  std::optional<Bytes> sealed = cipher ? cipher->cbc_crypt(shuffle_iv(), plain, true) : std::nullopt;
  return add_junk(std::move(sealed), rng);
}

Result<Bytes, ShuffleError> shuf_packet(ByteView payload, aes_cbc::Cipher& shuf_key, XorShiftRng& rng) {
  Bytes plain = plaintext(payload, rng);
  auto sealed = shuf_key.cbc_crypt(shuffle_iv(), plain, true);
  return add_junk(std::move(sealed), rng);
}

// Length is tested before the key, so a short datagram reports TooShort even with an unusable key.
Result<Bytes, ShuffleError> deshuf_packet(ByteView datagram, ByteView shuf_key) {
  if (datagram.size() < wire::kShuffleMinDatagram) return fail(ShuffleError::TooShort);
  auto cipher = aes_cbc::Cipher::create(shuf_key);
  if (!cipher) return fail(ShuffleError::Key);
  return deshuf_packet(datagram, *cipher);
}

Result<Bytes, ShuffleError> deshuf_packet(ByteView datagram, aes_cbc::Cipher& shuf_key) {
  if (datagram.size() < wire::kShuffleMinDatagram) return fail(ShuffleError::TooShort);
  // The junk after the last whole block is never looked at.
  std::size_t whole = datagram.size() / wire::kAesBlock * wire::kAesBlock;
  // Junk is shorter than a block, so rounding down removes all of it: of 55 bytes, 48 are
  // decrypted and 7 ignored.
  return open(shuf_key.cbc_crypt(shuffle_iv(), datagram.first(whole), false));
}

}  // namespace shuffle
}  // namespace tvx::plane
