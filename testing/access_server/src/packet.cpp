/*
 * Packs and unpacks tunnel data packets: a body becomes a tagged LZ4 or stored frame, gains a
 * big-endian length prefix, is encrypted with CBC, and follows a clear header. Client packets
 * carry a kind byte and a session id in the header, with the id repeated inside the encrypted
 * part; server packets carry only the kind byte. Opening runs the same steps backwards and yields
 * nullopt when a size or layout check fails. The compressor state is the only mutable data kept
 * between calls, and each thread has its own.
 */
#include "packet.h"

// The state-reusing compressor is only in the static library's interface.
#define LZ4_STATIC_LINKING_ONLY
#include <lz4.h>

#include <algorithm>
#include <memory>

#include "crypto.h"

namespace tvx::access {
namespace {
const uint8_t kDataIv[16] = {'9', '1', '3', '5', '7', '9', '2', '4', '6', '8', '0', '2', '4', '6', '1', '3'};
constexpr size_t kMaxBlockOut = 8u << 20;

View data_iv() { return View(kDataIv, 16); }

// A fresh state clears 16 KiB per call; one per thread, reset cheaply.
LZ4_stream_t& lz4_state() {
  // The fast-reset compressor requires a state that was initialised once, so LZ4_initStream must
  // run before its first use.
  thread_local std::unique_ptr<LZ4_stream_t> state;
  if (!state) {
    state = std::make_unique<LZ4_stream_t>();
    LZ4_initStream(state.get(), sizeof(LZ4_stream_t));
  }
  return *state;
}

std::optional<Bytes> seal_with_len(View aes_key, View inner) {
  Bytes plain;
  put_be32(plain, static_cast<uint32_t>(inner.size()));
  append(plain, inner);
  return cbc_encrypt_padded(aes_key, data_iv(), view(plain));
}

// The length prefix, not the padding, decides where the data ends. Checking for 4 bytes first
// keeps the later subtraction from wrapping.
std::optional<Bytes> open_with_len(View aes_key, View sealed) {
  auto plain = cbc_crypt(aes_key, data_iv(), sealed, false);
  if (!plain || plain->size() < 4) return std::nullopt;
  uint32_t n = get_be32(plain->data());
  if (plain->size() - 4 < n) return std::nullopt;
  return Bytes(plain->begin() + 4, plain->begin() + 4 + n);
}
}  // namespace

// Tag 0 means stored and tag 1 means an LZ4 block, so a 255-byte body becomes 256 bytes
// uncompressed. If compression fails, only the tag 1 byte remains, which the decompressor turns
// into empty output.
Bytes lz4_frame_compress(View data) {
  Bytes out;
  if (data.size() <= 255) {
    out.push_back(0);
    append(out, data);
    return out;
  }
  int bound = LZ4_compressBound(static_cast<int>(data.size()));
  out.resize(1 + static_cast<size_t>(bound));
  out[0] = 1;
  // A higher acceleration gives up a little ratio for speed on data that
  // does not compress (most of what a tunnel carries); any block decodes.
  int n = LZ4_compress_fast_extState_fastReset(&lz4_state(), reinterpret_cast<const char*>(data.data()),
                                               reinterpret_cast<char*>(out.data() + 1),
                                               static_cast<int>(data.size()), bound, 8);
  out.resize(1 + static_cast<size_t>(std::max(n, 0)));
  return out;
}

Bytes lz4_frame_decompress(View frame) {
  if (frame.empty()) return {};
  if (frame[0] == 0) return Bytes(frame.begin() + 1, frame.end());
  // An unknown tag is treated as untagged data, so the first byte is kept.
  if (frame[0] != 1) return Bytes(frame.begin(), frame.end());
  size_t c = frame.size() - 1;
  if (c == 0 || c > kMaxBlockOut) return {};
  // The block does not carry its output size, so the buffer starts small and doubles on failure.
  // For c = 1000 it tries 1256, 2512, 5024 and so on up to 255256. A corrupt block also fails each
  // try and ends as empty.
  size_t limit = std::min(255 * c + 256, kMaxBlockOut);
  size_t cap = std::min(limit, c + 256);
  for (;;) {
    Bytes out(cap);
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(frame.data() + 1), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(c), static_cast<int>(cap));
    if (n >= 0) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    if (cap >= limit) return {};
    cap = std::min(cap * 2, limit);
  }
}

// Reads the id from the clear header, so no key is needed.
std::optional<uint64_t> data_packet_sid(View payload) {
  if (payload.size() < 9 || payload[0] == 0) return std::nullopt;
  return get_be64(payload.data() + 1);
}

std::optional<ClientData> open_client_data(View payload, View aes_key) {
  // A 41-byte payload passes: 9 header bytes plus two 16-byte cipher blocks.
  if (payload.size() < 9 || (payload.size() - 9) % 16 != 0) return std::nullopt;
  auto inner = open_with_len(aes_key, payload.subspan(9));
  if (!inner || inner->size() < 9 || (*inner)[0] != 0) return std::nullopt;
  ClientData d;
  d.kind = payload[0];
  d.outer_sid = get_be64(payload.data() + 1);
  // Both ids are returned without being compared here.
  d.inner_sid = get_be64(inner->data() + 1);
  View frame = View(*inner).subspan(9);
  d.contents = lz4_frame_decompress(frame);
  // Empty contents are real only when the frame says so: a stored frame of nothing.
  if (d.contents.empty() && !(frame.size() == 1 && frame[0] == 0)) return std::nullopt;
  return d;
}

std::optional<Bytes> build_server_data(uint8_t kind, View body, View aes_key) {
  // The temporary frame lives until the full call ends, so passing a view of it is valid.
  return build_server_data_from_frame(kind, view(lz4_frame_compress(body)), aes_key);
}

std::optional<Bytes> build_server_data_from_frame(uint8_t kind, View frame, View aes_key) {
  auto sealed = seal_with_len(aes_key, frame);
  if (!sealed) return std::nullopt;
  Bytes out{kind};
  append(out, view(*sealed));
  return out;
}

// Mirrors open_client_data: the inner part is a zero byte, the id, then the frame.
std::optional<Bytes> build_client_data(uint8_t kind, uint64_t sid, View body, View aes_key) {
  Bytes inner{0};
  put_be64(inner, sid);
  append(inner, view(lz4_frame_compress(body)));
  auto sealed = seal_with_len(aes_key, view(inner));
  if (!sealed) return std::nullopt;
  Bytes out{kind};
  put_be64(out, sid);
  append(out, view(*sealed));
  return out;
}

std::optional<std::pair<uint8_t, Bytes>> open_server_data(View payload, View aes_key) {
  if (payload.empty() || (payload.size() - 1) % 16 != 0) return std::nullopt;
  auto frame = open_with_len(aes_key, payload.subspan(1));
  if (!frame) return std::nullopt;
  Bytes d = lz4_frame_decompress(view(*frame));
  if (d.empty() && !frame->empty()) return std::nullopt;
  return std::make_pair(payload[0], std::move(d));
}

}  // namespace tvx::access
