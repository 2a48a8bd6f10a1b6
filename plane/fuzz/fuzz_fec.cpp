// Received FEC frames in any order and shape: the decoder must neither crash
// nor grow past its bounds, and whatever it rebuilds must be consistent.
// Input: records of [clock step, u16 little-endian length, frame bytes].

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tvx::fec::Fec fec;
  std::uint64_t now = 0;
  std::size_t pos = 0;
  while (pos + 3 <= size) {
    now += static_cast<std::uint64_t>(data[pos]) * 50;
    const std::size_t len = data[pos + 1] | (data[pos + 2] << 8);
    pos += 3;
    const std::size_t take = len < size - pos ? len : size - pos;
    fec.tick(now);
    auto out = fec.decode(std::span<const std::uint8_t>(data + pos, take));
    if (out) {
      for (const auto& p : *out) {
        if (p.size() > tvx::fec::kMaxPacket) std::abort();
      }
    }
    (void)fec.take_loss_report();
    // Encoding keeps working whatever came in.
    if (!fec.encode(std::span<const std::uint8_t>(data + pos, take > 64 ? 64 : take))) std::abort();
    pos += take;
    if (fec.open_decoder_groups() > tvx::fec::kMaxOpenDecoderGroups + 1) std::abort();
    if (fec.stored_bytes() > tvx::fec::kMaxStoredBytes + tvx::fec::kMaxPayload) std::abort();
  }
  return 0;
}
