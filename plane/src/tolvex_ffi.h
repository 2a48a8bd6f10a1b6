#pragma once
// The object behind a C plane handle, for in-process tests and tools that
// need to look at the plane a handle wraps.

#include <mutex>

#include "plane.h"
#include "tvx_plane.h"

struct TvxPlaneHandle {
  std::mutex lock;
  // Set only if a call faulted while holding the lock; faults end the
  // process, so in practice it stays false.
  bool poisoned = false;
  tvx::plane::Plane plane;
};
