/*
 * Turns control headers, handshakes, acknowledgements and fragments into wire bytes and back.
 * Encrypted parts use CBC with an IV derived from the sequence number, so sealing and opening need
 * the same number as well as the same key. The parsers read through Reader and return nullopt when
 * the input is too short.
 */
#include "control.h"

#include <openssl/crypto.h>

namespace tvx::access {

// A zero byte precedes the header, so seq starts at offset 1 and sid at 9. decode_header() expects
// a frame without that byte, with sid at 8.
Bytes control_payload(const Header& h, View body) {
  Bytes out{0};
  put_be32(out, h.seq);
  out.push_back(h.flags & 0x0F);
  out.push_back(0);
  out.push_back(h.cmd);
  out.push_back(0);
  put_be64(out, h.sid);
  append(out, body);
  return out;
}

std::optional<Header> decode_header(View frame) {
  if (frame.size() < kHeaderSize) return std::nullopt;
  Header h;
  h.seq = get_be32(frame.data());
  h.flags = frame[4];
  h.cmd = frame[6];
  h.sid = get_be64(frame.data() + 8);
  return h;
}

std::optional<Bytes> seal_body(View aes_key, uint32_t seq, View fields) {
  Bytes plain;
  put_be32(plain, seq);
  append(plain, fields);
  return cbc_encrypt_padded(aes_key, view(iv_from_number(seq)), view(plain));
}

// The number sealed in front of the fields must match seq, which exposes a wrong key or number; it
// is stripped from the result.
std::optional<Bytes> open_body(View aes_key, uint32_t seq, View body) {
  auto plain = cbc_crypt(aes_key, view(iv_from_number(seq)), body, false);
  if (!plain || plain->size() < 4 || get_be32(plain->data()) != seq) return std::nullopt;
  return Bytes(plain->begin() + 4, plain->end());
}

std::optional<HandshakeIn> parse_handshake(View body) {
  Reader r(body);
  HandshakeIn h;
  Bytes client_pub;
  // client_pub is copied into a fixed array, hence the exact length.
  if (!r.blob(h.server_pub) || !r.blob(client_pub) || !r.blob(h.secret) || client_pub.size() != 32)
    return std::nullopt;
  std::copy(client_pub.begin(), client_pub.end(), h.client_pub.begin());
  return h;
}

HandshakeSecret::~HandshakeSecret() {
  if (!aes_key.empty()) OPENSSL_cleanse(aes_key.data(), aes_key.size());
}

std::optional<HandshakeSecret> open_handshake_secret(View secret, const Key32& shared, uint32_t seq) {
  auto plain = cbc_crypt(View(shared), view(iv_from_number(seq)), secret, false);
  if (!plain) return std::nullopt;
  Reader outer(view(*plain));
  uint32_t len = 0;
  if (!outer.u32(len) || outer.remaining() < len) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return std::nullopt;
  }
  // Only len bytes are parsed, so padding after them is ignored.
  Reader r(View(*plain).subspan(4, len));
  HandshakeSecret s;
  uint64_t zero = 0;
  Bytes r1, r2;
  // Fields are read in wire order; r1 and r2 only have to be present.
  bool ok = r.u64(zero) && r.blob(s.server_pub) && r.blob(s.aes_key) && r.blob(s.devuuid) && r.blob(s.app_name) &&
            r.blob(r1) && r.blob(r2);
  // Wiped before the check, so both outcomes are covered.
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!ok) return std::nullopt;
  return s;
}

std::optional<Bytes> seal_handshake_secret(const HandshakeSecret& s, const Key32& shared, uint32_t seq) {
  Bytes inner;
  // Mirrors the order in open_handshake_secret(); the two empty blobs are its r1 and r2.
  put_be64(inner, 0);
  put_blob(inner, view(s.server_pub));
  put_blob(inner, view(s.aes_key));
  put_blob(inner, view(s.devuuid));
  put_blob(inner, view(s.app_name));
  put_blob(inner, {});
  put_blob(inner, {});
  Bytes plain;
  put_be32(plain, static_cast<uint32_t>(inner.size()));
  append(plain, view(inner));
  OPENSSL_cleanse(inner.data(), inner.size());
  auto out = cbc_encrypt_padded(View(shared), view(iv_from_number(seq)), view(plain));
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

// Two ranges take 1 + 2 x 8 = 17 bytes.
Bytes ack_fields(const std::vector<AckRange>& ranges) {
  Bytes out{static_cast<uint8_t>(ranges.size())};
  for (const auto& [first, last] : ranges) {
    put_be32(out, first);
    put_be32(out, last);
  }
  return out;
}

std::optional<std::vector<AckRange>> parse_ack_fields(View fields) {
  Reader r(fields);
  uint8_t count = 0;
  if (!r.u8(count)) return std::nullopt;
  std::vector<AckRange> out;
  for (uint8_t i = 0; i < count; ++i) {
    AckRange a;
    if (!r.u32(a.first) || !r.u32(a.second)) return std::nullopt;
    out.push_back(a);
  }
  return out;
}

bool seq_in_range(uint32_t seq, const AckRange& r) {
  if (r.first <= r.second) return seq >= r.first && seq <= r.second;
  // The range wraps past zero: 0xFFFFFFFE to 1 holds 0xFFFFFFFF and 0, but not 5.
  return seq >= r.first || seq <= r.second;
}

std::optional<Fragment> parse_fragment(View fields, bool last_of_many) {
  Reader r(fields);
  Fragment f;
  if (!r.u32(f.message_id)) return std::nullopt;
  // Only the last fragment of several carries the first sequence number.
  if (last_of_many) {
    uint32_t first = 0;
    if (!r.u32(first)) return std::nullopt;
    f.first_seq = first;
  }
  if (!r.blob(f.chunk)) return std::nullopt;
  return f;
}

}  // namespace tvx::access
