// Received datagrams into a ready plane through its C interface. The plane
// logs in to the stand-in server's engine in-process (fixed keys), which also
// supplies real server datagrams to mutate. Input: a mode byte, then
//   0: the rest as one raw datagram;
//   1: a server datagram with bits flipped at the positions that follow;
//   2: the rest sealed as an envelope payload (reaches the frame parsers);
//   3: a server datagram opened, bits of its payload flipped, sealed again.
// The plane keeps its state between inputs and is rebuilt once it has ended.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ready_plane.h"
#include "shuffle.h"

using namespace tvx;
using namespace tvx::plane_test;

namespace {

InProcessWorld& world() {
  static InProcessWorld* w = [] {
    auto* made = new InProcessWorld();
    if (!made->build()) std::abort();
    // Some data traffic, so the server's FEC frames are among the samples.
    std::uint8_t packet[300] = {0x45};
    for (int i = 0; i < 14; ++i) {
      packet[1] = static_cast<std::uint8_t>(i);
      if (tvx_plane_tun_send(made->handle.get(), packet, sizeof packet) != 0) std::abort();
      made->exchange(20);
    }
    return made;
  }();
  return *w;
}

void flip_bits(Bytes& d, const std::uint8_t* data, std::size_t size) {
  if (d.empty()) return;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::size_t bit = ((std::size_t(data[i]) << 8) | data[i + 1]) % (d.size() * 8);
    d[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InProcessWorld& w = world();
  static std::vector<Bytes> samples = w.from_server;
  static plane::XorShiftRng rng(7);
  if (size < 1 || samples.empty()) return 0;
  const std::uint8_t mode = data[0] % 4;
  ++data;
  --size;

  Bytes datagram;
  if (mode == 0) {
    datagram.assign(data, data + size);
  } else if (mode == 2) {
    datagram = *plane::shuffle::shuf_packet(plane::ByteView(data, size), w.shuf_key, rng);
  } else {
    if (size < 1) return 0;
    Bytes base = samples[data[0] % samples.size()];
    ++data;
    --size;
    if (mode == 1) {
      flip_bits(base, data, size);
      datagram = std::move(base);
    } else {
      auto opened = plane::shuffle::deshuf_packet(base, w.shuf_key);
      if (!opened) return 0;
      flip_bits(*opened, data, size);
      datagram = *plane::shuffle::shuf_packet(*opened, w.shuf_key, rng);
    }
  }
  if (datagram.size() > TVX_PLANE_MAX_DATAGRAM) return 0;

  TvxPlaneHandle* h = w.handle.get();
  (void)tvx_plane_push(h, datagram.data(), datagram.size());
  // Drain both ways, so nothing grows from input to input.
  std::vector<std::uint8_t> buf(TVX_PLANE_MAX_DATAGRAM);
  while (tvx_plane_pull(h, buf.data(), buf.size()) > 0) {
  }
  while (tvx_plane_take_tun(h, buf.data(), buf.size()) > 0) {
  }
  const int32_t st = tvx_plane_status(h);
  if (st != TVX_PLANE_READY) {
    if (st != TVX_PLANE_ENDED) std::abort();  // a ready plane can only be closed
    if (!w.build()) std::abort();
  }
  return 0;
}
