#pragma once
// A text that holds a secret, such as the session token: its bytes are wiped
// whenever it is dropped, replaced or moved from.

#include <openssl/crypto.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tvx::client {

class SecretText {
 public:
  SecretText() = default;
  SecretText(std::string text) : text_(std::move(text)) {}  // NOLINT: taken as written
  SecretText(const char* text) : text_(text) {}             // NOLINT
  SecretText(const SecretText& o) : text_(o.text_) {}
  SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
  SecretText& operator=(const SecretText& o) {
    if (this != &o) {
      wipe();
      text_ = o.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe();
      text_ = std::move(o.text_);
      o.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  const std::string& str() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  void clear() { wipe(); }

  bool operator==(const SecretText& o) const { return text_ == o.text_; }
  bool operator==(std::string_view o) const { return text_ == o; }

 private:
  // The whole buffer, not only the text: a shorter text may follow a longer one.
  void wipe() {
    text_.resize(text_.capacity());
    if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
    text_.clear();
  }

  std::string text_;
};

}  // namespace tvx::client
