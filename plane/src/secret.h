#pragma once
// Bytes of key material: wiped when replaced or freed.

#include <openssl/crypto.h>

#include <cstdint>
#include <utility>

#include "wire.h"

namespace tvx::plane {

inline void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(ByteView b) : data_(b.begin(), b.end()) {}
  explicit SecretBytes(Bytes&& b) : data_(std::move(b)) {}
  SecretBytes(const SecretBytes& o) : data_(o.data_) {}
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe(data_);
      data_ = std::move(o.data_);
      o.data_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(data_); }

  // Wipes first so a reallocation never leaves the old bytes behind.
  void assign(ByteView b) {
    wipe(data_);
    data_.assign(b.begin(), b.end());
  }
  void clear() { wipe(data_); }

  ByteView view() const { return data_; }
  const std::uint8_t* data() const { return data_.data(); }
  std::uint8_t* data() { return data_.data(); }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  // For building a secret in place; the buffer stays owned and wiped.
  Bytes& bytes() { return data_; }

 private:
  Bytes data_;
};

}  // namespace tvx::plane
