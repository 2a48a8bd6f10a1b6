#pragma once
// Data packets (FEC frames, KCP segments, and the server's bare IP packets)
// inside shuffle envelopes, and the LZ4 frame that compresses their contents.

#include <cstdint>
#include <span>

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

// A client data packet laid out in its final buffer, every random draw of
// its envelope made in the order build_data_packet makes them, with its two
// CBC passes still to run: seal_prepared runs them for many packets at once
// and gives the bytes build_data_packet would have given.
struct SealLayout {
  std::uint32_t body_at = 0;       // the sealed body: encrypted under the AES key
  std::uint32_t body_len = 0;
  std::uint32_t payload_len = 0;   // the envelope's payload, from offset 12, its CRC behind it
  std::uint32_t envelope_len = 0;  // encrypted under the shuffle key; the junk follows
};
struct PreparedPacket {
  Bytes bytes;
  SealLayout layout;
};
PreparedPacket prepare_data_packet(std::uint8_t kind, std::uint64_t session_id, ByteView body, XorShiftRng& rng);
// A prepared packet's bytes where they wait to be sealed.
struct Unsealed {
  Bytes* bytes;
  SealLayout layout;
};
// Runs both passes of every packet (the chains of one pass interleaved).
bool seal_prepared(std::span<const Unsealed> packets, aes_cbc::Cipher& aes_key, aes_cbc::Cipher& shuf_key);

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
