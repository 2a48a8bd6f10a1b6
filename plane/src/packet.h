#pragma once
// Data packets (FEC frames, KCP segments, and the server's bare IP packets)
// inside shuffle envelopes, and the LZ4 frame that compresses their contents.

#include <cstdint>

#include "aes_cbc.h"
#include "common/result.h"
#include "shuffle.h"
#include "wire.h"

namespace tvx::plane {

namespace lz4_frame {

// Flag 0 and the data for up to 255 bytes, else flag 1 and one LZ4 block.
Bytes lz4_compress(ByteView data);
// The same frame appended to `out`.
void lz4_compress_append(ByteView data, Bytes& out);

// Never fails: a block that does not decode within 8 MiB gives empty data.
// An unknown flag gives the whole input back unchanged.
Bytes lz4_decompress(ByteView frame);

}  // namespace lz4_frame

enum class PacketError { Cipher, Seal, Malformed };
const char* error_name(PacketError e);

// Client form: kind, session id, AES-CBC (data IV) of [u32 length, 0x00,
// session id, LZ4 frame of body, zero pad], all sealed in a shuffle envelope.
Result<Bytes, PacketError> build_data_packet(std::uint8_t kind, std::uint64_t session_id, ByteView aes_key,
                                             ByteView shuf_key, ByteView body, XorShiftRng& rng);
Result<Bytes, PacketError> build_data_packet(std::uint8_t kind, std::uint64_t session_id, aes_cbc::Cipher& aes_key,
                                             aes_cbc::Cipher& shuf_key, ByteView body, XorShiftRng& rng);

struct OpenedData {
  // An LZ4 block that did not decode: the datagram is to be ignored.
  bool ignored = false;
  std::uint8_t kind = 0;
  Bytes contents;
};

// Server form, from an opened envelope whose first byte is not 0: kind, then
// AES-CBC (data IV) of [u32 length L, L bytes of LZ4 frame, pad].
Result<OpenedData, PacketError> open_data_packet(ByteView payload, ByteView aes_key);
Result<OpenedData, PacketError> open_data_packet(ByteView payload, aes_cbc::Cipher& aes_key);

}  // namespace tvx::plane
