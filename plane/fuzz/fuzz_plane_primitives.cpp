// Received-bytes parsers of the plane: envelopes, data packets, LZ4 frames and
// login messages. The first byte picks the target. Envelope and packet inputs
// are encrypted here first, so the fuzzed bytes reach the plaintext checks
// behind the cipher instead of dying as noise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "aes_cbc.h"
#include "login.h"
#include "packet.h"
#include "shuffle.h"

using namespace tvx::plane;

namespace {

const Bytes kKey(16, 0x5A);

Bytes encrypt(ByteView plain, ByteView iv) {
  Bytes padded(plain.begin(), plain.end());
  padded.resize((padded.size() + 15) / 16 * 16, 0);
  return *aes_cbc::cbc_crypt(kKey, iv, padded, true);
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {  // raw datagram
      (void)shuffle::deshuf_packet(in, kKey);
      break;
    }
    case 1: {  // envelope plaintext
      Bytes d = encrypt(in, wire::iv_bytes(wire::kShuffleIv));
      if (auto p = shuffle::deshuf_packet(d, kKey)) check(p->size() <= in.size());
      break;
    }
    case 2: {  // data packet plaintext behind a kind byte
      Bytes payload{'A'};
      Bytes sealed = encrypt(in, wire::iv_bytes(wire::kDataIv));
      payload.insert(payload.end(), sealed.begin(), sealed.end());
      (void)open_data_packet(payload, kKey);
      break;
    }
    case 3: {  // LZ4 frame, and the compressor's round trip
      Bytes out = lz4_frame::lz4_decompress(in);
      check(out.size() <= wire::kLz4MaxOutput || (!in.empty() && in[0] > 1));
      check(lz4_frame::lz4_decompress(lz4_frame::lz4_compress(in)) == Bytes(in.begin(), in.end()));
      break;
    }
    case 4: {
      (void)udp_frame::VpnLoginResponse::decode(in);
      break;
    }
    case 5: {  // a record that decodes re-encodes to one that decodes the same
      if (auto d = tvx::proto::DevInfo::decode(in)) {
        auto again = tvx::proto::DevInfo::decode(d->encode());
        check(again && again->encode() == d->encode());
      }
      break;
    }
  }
  return 0;
}
