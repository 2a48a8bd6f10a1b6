#include "received_window.h"

namespace tvx::plane {

namespace {
// Serial-number order: d in [1, 2^31) means ahead of the reference.
constexpr std::uint32_t kHalf = 0x80000000u;
}  // namespace

bool ReceivedWindow::bit(std::uint32_t seq) const {
  std::uint32_t i = seq % kWindow;
  return (bits_[i / 64] >> (i % 64)) & 1u;
}

void ReceivedWindow::set_bit(std::uint32_t seq, bool on) {
  std::uint32_t i = seq % kWindow;
  std::uint64_t m = std::uint64_t{1} << (i % 64);
  if (on) {
    bits_[i / 64] |= m;
  } else {
    bits_[i / 64] &= ~m;
  }
}

bool ReceivedWindow::contains(std::uint32_t seq) const {
  if (!any_) return false;
  std::uint32_t ahead = seq - highest_;
  if (ahead == 0) return true;
  if (ahead < kHalf) return false;
  std::uint32_t behind = highest_ - seq;
  if (behind >= kWindow) return true;
  return bit(seq);
}

void ReceivedWindow::insert(std::uint32_t seq) {
  if (!any_) {
    bits_.fill(0);
    any_ = true;
    highest_ = seq;
    set_bit(seq, true);
    return;
  }
  std::uint32_t ahead = seq - highest_;
  if (ahead != 0 && ahead < kHalf) {
    if (ahead >= kWindow) {
      bits_.fill(0);
    } else {
      // The slots between the old and the new highest now stand for numbers
      // not seen yet.
      for (std::uint32_t s = highest_ + 1; s != seq; ++s) set_bit(s, false);
    }
    highest_ = seq;
    set_bit(seq, true);
    return;
  }
  if (highest_ - seq < kWindow) set_bit(seq, true);
}

void ReceivedWindow::clear() {
  bits_.fill(0);
  highest_ = 0;
  any_ = false;
}

}  // namespace tvx::plane
