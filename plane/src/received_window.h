#pragma once
// Sequence numbers of the server's encrypted frames already handled.
//
// Kept as a fixed window behind the highest number seen rather than a set that
// grows for the plane's whole life: a number that far behind is treated as
// already seen (it is acknowledged again, not handled), so memory stays fixed.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tvx::plane {

class ReceivedWindow {
 public:
  static constexpr std::uint32_t kWindow = 8192;

  // True for a number already inserted, and for one kWindow or more behind the
  // highest (in wrapping order).
  bool contains(std::uint32_t seq) const;
  void insert(std::uint32_t seq);
  void clear();

  static constexpr std::size_t retained_bytes() { return sizeof(bits_); }

 private:
  bool bit(std::uint32_t seq) const;
  void set_bit(std::uint32_t seq, bool on);

  std::array<std::uint64_t, kWindow / 64> bits_{};
  std::uint32_t highest_ = 0;
  bool any_ = false;
};

}  // namespace tvx::plane
