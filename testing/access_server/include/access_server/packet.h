// The LZ4 frame and the data packets of both directions.
#pragma once

#include "bytes.h"

namespace tvx::access {

inline constexpr uint8_t kKindFec = 'A';
inline constexpr uint8_t kKindKcp = '!';

Bytes lz4_frame_compress(View data);
// Empty on anything it cannot decode.
Bytes lz4_frame_decompress(View frame);

struct ClientData {
  uint8_t kind = 0;
  uint64_t outer_sid = 0;
  uint64_t inner_sid = 0;
  Bytes contents;  // decompressed FEC frame or KCP segment
};

// Session id from the clear part of a client data packet (payload after the envelope).
std::optional<uint64_t> data_packet_sid(View payload);
std::optional<ClientData> open_client_data(View payload, View aes_key);

// Server form: kind, then CBC of (u32 length, LZ4 frame, zero padding). No session id.
std::optional<Bytes> build_server_data(uint8_t kind, View body, View aes_key);
// The same from the LZ4 frame of the body.
std::optional<Bytes> build_server_data_from_frame(uint8_t kind, View frame, View aes_key);

// The client form, for tests that play the client.
std::optional<Bytes> build_client_data(uint8_t kind, uint64_t sid, View body, View aes_key);
std::optional<std::pair<uint8_t, Bytes>> open_server_data(View payload, View aes_key);

}  // namespace tvx::access
