#pragma once
// Secrets (session token, tunnel login, key material) and the one way the
// tree wipes them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tvx {

// Zeroes `size` bytes at `data` in a way the compiler may not drop.
void wipe(void* data, std::size_t size) noexcept;

template <class C>
concept WipeableBuffer = requires(C& c) {
  c.data();
  c.capacity();
  c.resize(c.capacity());
  c.clear();
};

// Zeroes the whole buffer of a string or byte vector, not only its value (a
// shorter value may follow a longer one), and empties it; the capacity stays.
template <WipeableBuffer C>
void wipe(C& c) noexcept {
  c.resize(c.capacity());  // within the capacity: no allocation
  if (!c.empty()) wipe(c.data(), c.size() * sizeof(*c.data()));
  c.clear();
}

template <WipeableBuffer C>
void wipe(std::optional<C>& c) noexcept {
  if (c) wipe(*c);
  c.reset();
}

// A string or byte vector that holds a secret: wiped whenever it is dropped,
// replaced or moved from.
template <WipeableBuffer C>
class Secret {
 public:
  using value_type = typename C::value_type;
  static constexpr bool kText = std::is_same_v<value_type, char>;

  Secret() = default;
  Secret(C value) : value_(std::move(value)) {}  // NOLINT: taken as written
  Secret(const char* text)                        // NOLINT
    requires kText
      : value_(text) {}
  explicit Secret(std::span<const value_type> b)
    requires(!kText)
      : value_(b.begin(), b.end()) {}
  Secret(const Secret& o) : value_(o.value_) {}
  Secret(Secret&& o) noexcept : value_(std::move(o.value_)) { wipe(o.value_); }
  Secret& operator=(const Secret& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      wipe(value_);
      value_ = std::move(o.value_);
      wipe(o.value_);
    }
    return *this;
  }
  ~Secret() { wipe(value_); }

  // Wipes first so a reallocation never leaves the old value behind.
  template <class V>
  void assign(const V& v) {
    wipe(value_);
    value_.assign(v.begin(), v.end());
  }
  void clear() { wipe(value_); }

  const C& value() const { return value_; }
  const C& str() const
    requires kText
  {
    return value_;
  }
  auto view() const {
    if constexpr (kText) {
      return std::string_view(value_.data(), value_.size());
    } else {
      return std::span<const value_type>(value_.data(), value_.size());
    }
  }
  operator std::string_view() const  // NOLINT
    requires kText
  {
    return view();
  }
  const value_type* data() const { return value_.data(); }
  value_type* data() { return value_.data(); }
  std::size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }
  // For building a secret in place: reserve before growing, or a reallocation
  // frees the old buffer unwiped.
  C& buffer() { return value_; }

  bool operator==(const Secret& o) const { return value_ == o.value_; }
  bool operator==(std::string_view o) const
    requires kText
  {
    return view() == o;
  }
  bool operator==(const char* o) const
    requires kText
  {
    return view() == o;
  }

 private:
  C value_;
};

using SecretText = Secret<std::string>;
using SecretBytes = Secret<std::vector<std::uint8_t>>;

}  // namespace tvx
