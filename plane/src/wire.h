#pragma once
// Wire constants and sizes of the tunnel protocol, in one place.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tvx_plane.h"

namespace tvx::plane {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

namespace wire {

inline constexpr std::size_t kAesBlock = 16;
inline constexpr std::size_t kIvSize = 16;
inline constexpr std::size_t kX25519KeySize = 32;

// Used only when a caller passes an empty IV; no caller of the tunnel does.
inline constexpr char kDefaultIv[] = "6180339887498948";
// Every shuffle envelope, both directions.
inline constexpr char kShuffleIv[] = "pW7#tYq2Lm9&Zc4V";
// Every data packet, both directions.
inline constexpr char kDataIv[] = "9135792468024613";

// Shuffle envelope plaintext: random word, kind, payload length, payload, CRC, pad.
inline constexpr std::uint32_t kShuffleKindCrc = TVX_SHUFFLE_KIND_CRC;
inline constexpr std::uint32_t kShuffleKindPlain = TVX_SHUFFLE_KIND_PLAIN;
inline constexpr std::size_t kShuffleHeader = 12;
inline constexpr std::size_t kShuffleCrc = 4;
inline constexpr std::size_t kShuffleMinDatagram = 16;
inline constexpr std::uint32_t kShuffleJunkMask = 0x0F;

// Data packets: kind byte, session id, sealed body.
inline constexpr std::uint8_t kPacketControl = 0x00;
inline constexpr std::uint8_t kPacketFec = 'A';
inline constexpr std::uint8_t kPacketKcp = '!';
inline constexpr std::size_t kSessionIdSize = 8;
inline constexpr std::uint8_t kInnerMarker = 0x00;

// LZ4 frame: a flag byte, then the data stored or one LZ4 block.
inline constexpr std::uint8_t kLz4Stored = 0;
inline constexpr std::uint8_t kLz4Block = 1;
inline constexpr std::size_t kLz4StoreMax = 255;
inline constexpr std::size_t kLz4MaxOutput = 8u * 1024 * 1024;

// Views of the built-in IVs without their terminating zero.
inline ByteView iv_bytes(const char (&iv)[kIvSize + 1]) {
  return {reinterpret_cast<const std::uint8_t*>(iv), kIvSize};
}

}  // namespace wire
}  // namespace tvx::plane
