/*
 * Wraps a payload in the encrypted outer envelope and opens it again. Inside the CBC part lie a
 * random word, the kind, the length, the payload, its CRC and random fill; up to 15 random bytes
 * follow in the clear. seal does all of it in one go, while draw_envelope and seal_drawn split the
 * random draws from the cipher work, so the draws can be made in order and the cipher run later.
 */
#include "envelope.h"

#include "crypto.h"
#include "tvx_plane.h"

namespace tvx::access {
namespace {
const uint8_t kShuffleIv[16] = {'p', 'W', '7', '#', 't', 'Y', 'q', '2',
                                'L', 'm', '9', '&', 'Z', 'c', '4', 'V'};
}

std::optional<Bytes> seal(View payload, View shuf_key, XorShift& rng) {
  uint32_t crc = crc32(payload);
  Bytes plain;
  plain.reserve(payload.size() + 32);
  put_be32(plain, rng.next());
  put_be32(plain, TVX_SHUFFLE_KIND_CRC);
  put_be32(plain, static_cast<uint32_t>(payload.size()));
  append(plain, payload);
  put_be32(plain, crc);
  // Between 1 and 16, never 0: a 4-byte payload makes 20 bytes and gets 12, a 16-byte one makes 32
  // and gets 16.
  size_t pad = 16 - plain.size() % 16;
  size_t at = plain.size();
  plain.resize(at + pad);
  rng.fill(plain.data() + at, pad);
  auto out = cbc_crypt(shuf_key, View(kShuffleIv, 16), view(plain), true);
  if (!out) return std::nullopt;
  size_t junk = rng.next() & 15;
  at = out->size();
  out->resize(at + junk);
  rng.fill(out->data() + at, junk);
  return out;
}

// Draws in the same order as seal, so one generator state gives the same datagram either way.
EnvelopeDraws draw_envelope(size_t payload_size, XorShift& rng) {
  EnvelopeDraws d;
  d.word = rng.next();
  d.pad.resize(16 - (12 + payload_size + 4) % 16);
  rng.fill(d.pad.data(), d.pad.size());
  d.junk.resize(rng.next() & 15);
  rng.fill(d.junk.data(), d.junk.size());
  return d;
}

std::optional<Bytes> seal_drawn(View payload, View shuf_key, const EnvelopeDraws& draws) {
  Bytes plain;
  plain.reserve(payload.size() + 32);
  put_be32(plain, draws.word);
  put_be32(plain, TVX_SHUFFLE_KIND_CRC);
  put_be32(plain, static_cast<uint32_t>(payload.size()));
  append(plain, payload);
  put_be32(plain, crc32(payload));
  append(plain, view(draws.pad));
  auto out = cbc_crypt(shuf_key, View(kShuffleIv, 16), view(plain), true);
  if (!out) return std::nullopt;
  append(*out, view(draws.junk));
  return out;
}

Opened open_envelope(View datagram, View shuf_key) {
  Opened r;
  if (datagram.size() < 16) return r;
  // The error is set ahead of each step, so an early return names the step that failed.
  r.error = OpenError::Key;
  if (!valid_aes_key(shuf_key.size())) return r;
  // Rounding down to whole blocks drops the clear tail: of 53 bytes, 48 are decrypted.
  auto plain = cbc_crypt(shuf_key, View(kShuffleIv, 16), datagram.first(datagram.size() / 16 * 16), false);
  if (!plain) return r;
  r.error = OpenError::Truncated;
  if (plain->size() < 8) return r;
  uint32_t kind = get_be32(plain->data() + 4);
  if (kind != TVX_SHUFFLE_KIND_CRC && kind != TVX_SHUFFLE_KIND_PLAIN) {
    r.error = OpenError::Magic;
    return r;
  }
  if (plain->size() < 12) return r;
  uint64_t n = get_be32(plain->data() + 8);
  if (plain->size() - 12 < n) return r;
  Bytes payload(plain->begin() + 12, plain->begin() + 12 + static_cast<std::ptrdiff_t>(n));
  if (kind == TVX_SHUFFLE_KIND_CRC) {
    if (plain->size() - 12 - n < 4) return r;
    if (get_be32(plain->data() + 12 + n) != crc32(view(payload))) {
      r.error = OpenError::Crc;
      return r;
    }
  }
  r.payload = std::move(payload);
  return r;
}

}  // namespace tvx::access
