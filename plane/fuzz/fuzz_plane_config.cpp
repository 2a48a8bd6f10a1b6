// tvx_plane_create's configuration document: any text gives a handle or NULL,
// never a fault; a handle starts pending and answers every call.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tvx_plane.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string config(reinterpret_cast<const char*>(data), size);  // cut at a NUL, as C sees it
  TvxPlaneHandle* h = tvx_plane_create(config.c_str());
  if (h == nullptr) return 0;
  if (tvx_plane_status(h) != TVX_PLANE_PENDING) std::abort();
  if (tvx_plane_set_clock(h, 1000) != 0) std::abort();
  const int32_t started = tvx_plane_start(h);
  if (started != 0 && started != TVX_PLANE_FAILED) std::abort();
  if (tvx_plane_tick(h, 1050) != 0 && tvx_plane_tick(h, 1100) == TVX_PLANE_BAD_ARGUMENT) std::abort();
  std::uint8_t buf[TVX_PLANE_MAX_DATAGRAM];
  // A started plane has its handshake queued; it must fit a datagram.
  if (started == 0 && tvx_plane_pull(h, buf, sizeof buf) <= 0) std::abort();
  if (tvx_plane_shutdown(h) != 0) std::abort();
  tvx_plane_destroy(h);
  return 0;
}
