#include "packet.h"

// The state-reusing compressor is only in the static library's interface.
#define LZ4_STATIC_LINKING_ONLY
#include <lz4.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace tvx::plane {
namespace lz4_frame {
namespace {

// One compression state per thread, initialised once: a fresh state costs a
// 16 KiB clear per call, more than compressing a datagram's worth of bytes.
LZ4_stream_t& compression_state() {
  thread_local std::unique_ptr<LZ4_stream_t> state;
  if (!state) {
    state = std::make_unique<LZ4_stream_t>();
    LZ4_initStream(state.get(), sizeof(LZ4_stream_t));
  }
  return *state;
}

}  // namespace

void lz4_compress_append(ByteView data, Bytes& out) {
  const std::size_t at = out.size();
  if (data.size() <= wire::kLz4StoreMax) {
    out.reserve(at + 1 + data.size());
    out.push_back(wire::kLz4Stored);
    out.insert(out.end(), data.begin(), data.end());
    return;
  }
  int bound = data.size() <= LZ4_MAX_INPUT_SIZE ? LZ4_compressBound(static_cast<int>(data.size())) : 0;
  if (bound <= 0) {
    std::fprintf(stderr, "fatal: lz4 input of %zu bytes\n", data.size());
    std::abort();
  }
  out.resize(at + 1 + static_cast<std::size_t>(bound));
  out[at] = wire::kLz4Block;
  int n = LZ4_compress_fast_extState_fastReset(&compression_state(), reinterpret_cast<const char*>(data.data()),
                                               reinterpret_cast<char*>(out.data() + at + 1),
                                               static_cast<int>(data.size()), bound, 1);
  if (n <= 0) {
    std::fprintf(stderr, "fatal: lz4 compression\n");
    std::abort();
  }
  out.resize(at + 1 + static_cast<std::size_t>(n));
}

Bytes lz4_compress(ByteView data) {
  Bytes out;
  lz4_compress_append(data, out);
  return out;
}

namespace {

// Decodes one LZ4 block, or gives nullopt when it is malformed or would decode
// to more than `limit` bytes. Malformed means: the input ends inside a
// sequence, a match offset is 0 or reaches before the start, or the last
// sequence is not literals only. liblz4's decoder also refuses blocks that end
// in a short literal run after a match, which a sender may legally produce,
// so it is not used here.
std::optional<Bytes> decode_block(ByteView in, std::size_t limit) {
  std::size_t pos = 0;
  Bytes out;
  auto length = [&](std::size_t base) -> std::optional<std::size_t> {
    std::size_t n = base;
    if (base != 15) return n;
    for (;;) {
      if (pos >= in.size()) return std::nullopt;
      std::uint8_t b = in[pos++];
      n += b;
      if (n > limit) return std::nullopt;
      if (b != 255) return n;
    }
  };
  for (;;) {
    if (pos >= in.size()) return std::nullopt;
    std::uint8_t token = in[pos++];
    auto lit = length(token >> 4);
    if (!lit || *lit > in.size() - pos || *lit > limit - out.size()) return std::nullopt;
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(pos),
               in.begin() + static_cast<std::ptrdiff_t>(pos + *lit));
    pos += *lit;
    if (pos == in.size()) return out;  // the last sequence holds literals only
    if (in.size() - pos < 2) return std::nullopt;
    std::size_t offset = in[pos] | (std::size_t{in[pos + 1]} << 8);
    pos += 2;
    if (offset == 0 || offset > out.size()) return std::nullopt;
    auto match = length(token & 15);
    if (!match || *match + 4 > limit - out.size()) return std::nullopt;
    // Forward, byte by byte: a match may overlap the bytes it produces.
    const std::size_t at = out.size(), n = *match + 4;
    out.resize(at + n);
    std::uint8_t* d = out.data() + at;
    const std::uint8_t* src = d - offset;
    for (std::size_t i = 0; i < n; ++i) d[i] = src[i];
    if (pos == in.size()) return std::nullopt;
  }
}

}  // namespace

Bytes lz4_decompress(ByteView frame) {
  if (frame.empty()) return {};
  if (frame[0] == wire::kLz4Stored) return Bytes(frame.begin() + 1, frame.end());
  if (frame[0] != wire::kLz4Block) return Bytes(frame.begin(), frame.end());
  ByteView block = frame.subspan(1);
  std::size_t c = block.size();
  if (c == 0 || c > wire::kLz4MaxOutput) return {};
  // A block expands at most 255-fold, and a hostile one never gets more than
  // 8 MiB. Growing the output as it decodes gives what retrying with a
  // doubled buffer up to that limit would give, in one pass.
  std::size_t limit = std::min(255 * c + 256, wire::kLz4MaxOutput);
  auto out = decode_block(block, limit);
  if (!out) return {};
  return std::move(*out);
}

}  // namespace lz4_frame

namespace {

void put_be64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

ByteView data_iv() { return wire::iv_bytes(wire::kDataIv); }

Bytes inner_body(std::uint64_t session_id, ByteView body) {
  Bytes inner;
  // Room for the marker, the id and a block that does not shrink.
  inner.reserve(1 + wire::kSessionIdSize + 1 + body.size() + body.size() / 255 + 16);
  inner.push_back(wire::kInnerMarker);
  put_be64(inner, session_id);
  lz4_frame::lz4_compress_append(body, inner);
  return inner;
}

void put_be32_at(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The envelope of shuffle::shuf_packet built in one buffer: the sealed body is
// encrypted straight into its place and the envelope encrypted in place. The
// random draws come in the same order, so the bytes are the same.
Result<Bytes, PacketError> seal_in_one(std::uint8_t kind, std::uint64_t session_id, ByteView inner,
                                       aes_cbc::Cipher& aes, aes_cbc::Cipher& shuf, XorShiftRng& rng) {
  const std::size_t sealed = aes_cbc::padded_size(inner.size(), true);
  const std::size_t payload = 1 + wire::kSessionIdSize + sealed;
  const std::size_t used = wire::kShuffleHeader + payload + wire::kShuffleCrc;
  const std::size_t total = used + (wire::kAesBlock - used % wire::kAesBlock);
  Bytes out;
  out.reserve(total + wire::kShuffleJunkMask);
  out.resize(total);
  std::uint8_t* p = out.data() + wire::kShuffleHeader;
  p[0] = kind;
  for (std::size_t i = 0; i < wire::kSessionIdSize; ++i) p[1 + i] = static_cast<std::uint8_t>(session_id >> (56 - 8 * i));
  if (!aes.cbc_encrypt_padded_to(data_iv(), inner, true, std::span(p + 1 + wire::kSessionIdSize, sealed))) {
    return fail(PacketError::Cipher);
  }
  put_be32_at(out.data(), rng.next());
  put_be32_at(out.data() + 4, wire::kShuffleKindCrc);
  put_be32_at(out.data() + 8, static_cast<std::uint32_t>(payload));
  put_be32_at(p + payload, shuffle::crc32(ByteView(p, payload)));
  rng.fill(std::span(out).subspan(used));
  if (!shuf.cbc_crypt_in_place(wire::iv_bytes(wire::kShuffleIv), out, true)) return fail(PacketError::Seal);
  const std::uint32_t junk = rng.next() & wire::kShuffleJunkMask;
  out.resize(total + junk);
  rng.fill(std::span(out).subspan(total));
  return out;
}

}  // namespace

PreparedPacket prepare_data_packet(std::uint8_t kind, std::uint64_t session_id, ByteView body, XorShiftRng& rng) {
  // The inner body goes straight into its place: u32 length, marker, id, LZ4 frame, zero pad.
  PreparedPacket out;
  const std::size_t frame_max = 1 + body.size() + body.size() / 255 + 16;
  const std::size_t inner_max = 1 + wire::kSessionIdSize + frame_max;
  Bytes& b = out.bytes;
  constexpr std::size_t body_at = wire::kShuffleHeader + 1 + wire::kSessionIdSize;
  b.reserve(body_at + 4 + inner_max + 2 * wire::kAesBlock + wire::kShuffleCrc + wire::kShuffleJunkMask);
  b.resize(body_at + 4);
  b.push_back(wire::kInnerMarker);
  put_be64(b, session_id);
  lz4_frame::lz4_compress_append(body, b);
  const std::size_t inner = b.size() - body_at - 4;
  put_be32_at(b.data() + body_at, static_cast<std::uint32_t>(inner));
  const std::size_t sealed = aes_cbc::padded_size(inner, true);
  const std::size_t payload = 1 + wire::kSessionIdSize + sealed;
  const std::size_t used = wire::kShuffleHeader + payload + wire::kShuffleCrc;
  const std::size_t total = used + (wire::kAesBlock - used % wire::kAesBlock);
  b.resize(total, 0);
  std::uint8_t* p = b.data() + wire::kShuffleHeader;
  p[0] = kind;
  for (std::size_t i = 0; i < wire::kSessionIdSize; ++i) p[1 + i] = static_cast<std::uint8_t>(session_id >> (56 - 8 * i));
  put_be32_at(b.data(), rng.next());
  put_be32_at(b.data() + 4, wire::kShuffleKindCrc);
  put_be32_at(b.data() + 8, static_cast<std::uint32_t>(payload));
  rng.fill(std::span(b).subspan(used));
  const std::uint32_t junk = rng.next() & wire::kShuffleJunkMask;
  b.resize(total + junk);
  rng.fill(std::span(b).subspan(total));
  out.layout.body_at = static_cast<std::uint32_t>(body_at);
  out.layout.body_len = static_cast<std::uint32_t>(sealed);
  out.layout.payload_len = static_cast<std::uint32_t>(payload);
  out.layout.envelope_len = static_cast<std::uint32_t>(total);
  return out;
}

bool seal_prepared(std::span<const Unsealed> packets, aes_cbc::Cipher& aes_key, aes_cbc::Cipher& shuf_key) {
  std::vector<aes_cbc::Chain> chains;
  chains.reserve(packets.size());
  for (const Unsealed& u : packets) chains.push_back({u.bytes->data() + u.layout.body_at, u.layout.body_len});
  if (!aes_key.cbc_encrypt_many(data_iv(), chains)) return false;
  chains.clear();
  for (const Unsealed& u : packets) {
    std::uint8_t* payload = u.bytes->data() + wire::kShuffleHeader;
    put_be32_at(payload + u.layout.payload_len, shuffle::crc32(ByteView(payload, u.layout.payload_len)));
    chains.push_back({u.bytes->data(), u.layout.envelope_len});
  }
  return shuf_key.cbc_encrypt_many(wire::iv_bytes(wire::kShuffleIv), chains);
}

namespace {

Result<Bytes, PacketError> finish(std::uint8_t kind, std::uint64_t session_id, std::optional<Bytes> sealed,
                                  ByteView shuf_key, XorShiftRng& rng) {
  if (!sealed) return fail(PacketError::Cipher);
  Bytes packet;
  packet.reserve(1 + wire::kSessionIdSize + sealed->size());
  packet.push_back(kind);
  put_be64(packet, session_id);
  packet.insert(packet.end(), sealed->begin(), sealed->end());
  auto d = shuffle::shuf_packet(packet, shuf_key, rng);
  if (!d) return fail(PacketError::Seal);
  return std::move(*d);
}

Result<OpenedData, PacketError> open_plain(std::uint8_t kind, std::optional<Bytes> plain) {
  if (!plain) return fail(PacketError::Cipher);
  const Bytes& p = *plain;
  if (p.size() < 4) return fail(PacketError::Malformed);
  std::uint32_t len = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  if (len > p.size() - 4) return fail(PacketError::Malformed);
  OpenedData out;
  out.kind = kind;
  out.contents = lz4_frame::lz4_decompress(ByteView(p.data() + 4, len));
  out.ignored = out.contents.empty() && len > 0;
  return out;
}

bool sealed_body_fits(ByteView payload) {
  return !payload.empty() && (payload.size() - 1) % wire::kAesBlock == 0;
}

}  // namespace

const char* error_name(PacketError e) {
  switch (e) {
    case PacketError::Cipher: return "cipher";
    case PacketError::Seal: return "seal";
    case PacketError::Malformed: return "malformed";
  }
  return "unknown";
}

Result<Bytes, PacketError> build_data_packet(std::uint8_t kind, std::uint64_t session_id, ByteView aes_key,
                                             ByteView shuf_key, ByteView body, XorShiftRng& rng) {
  auto sealed = aes_cbc::encode_aes_with_len(aes_key, inner_body(session_id, body), true, data_iv());
  return finish(kind, session_id, std::move(sealed), shuf_key, rng);
}

Result<Bytes, PacketError> build_data_packet(std::uint8_t kind, std::uint64_t session_id, aes_cbc::Cipher& aes_key,
                                             aes_cbc::Cipher& shuf_key, ByteView body, XorShiftRng& rng) {
  return seal_in_one(kind, session_id, inner_body(session_id, body), aes_key, shuf_key, rng);
}

Result<OpenedData, PacketError> open_data_packet(ByteView payload, ByteView aes_key) {
  if (!aes_cbc::valid_key_length(aes_key.size()) || !sealed_body_fits(payload)) return fail(PacketError::Cipher);
  return open_plain(payload[0], aes_cbc::cbc_crypt(aes_key, data_iv(), payload.subspan(1), false));
}

Result<OpenedData, PacketError> open_data_packet(ByteView payload, aes_cbc::Cipher& aes_key) {
  if (!sealed_body_fits(payload)) return fail(PacketError::Cipher);
  return open_plain(payload[0], aes_key.cbc_crypt(data_iv(), payload.subspan(1), false));
}

}  // namespace tvx::plane
