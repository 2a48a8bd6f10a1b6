// Noticing that the machine slept: CLOCK_BOOTTIME counts suspended time,
// CLOCK_MONOTONIC does not, so their gap grows by the time spent asleep.
#pragma once

#include <cstdint>
#include <optional>

namespace tvx::platform::runtime {

class SuspendDetector {
 public:
  explicit SuspendDetector(std::uint64_t threshold_ns = 3'000'000'000) : threshold_ns_(threshold_ns) {}
  // Feeds one reading of both clocks; true when the gap grew by more than
  // the threshold since the last reading.
  bool observe(std::uint64_t boottime_ns, std::uint64_t monotonic_ns) {
    std::int64_t gap = static_cast<std::int64_t>(boottime_ns - monotonic_ns);
    bool slept = last_gap_ && gap - *last_gap_ > static_cast<std::int64_t>(threshold_ns_);
    last_gap_ = gap;
    return slept;
  }

 private:
  std::uint64_t threshold_ns_;
  std::optional<std::int64_t> last_gap_;
};

}  // namespace tvx::platform::runtime
