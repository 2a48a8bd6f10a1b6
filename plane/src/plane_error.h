#pragma once
// The error of the plane's operations: a kind and, for Text, one fixed text.

#include <cstdint>
#include <string>

#include "common/result.h"

namespace tvx::plane {

enum class PlaneErrorKind : std::uint8_t {
  Malformed = 0,     // a field that does not parse
  Cipher = 1,        // an AES operation failed
  KeyAgreement = 2,  // the handshake's X25519 part failed
  Seal = 3,          // making or opening a shuffle envelope failed
  Text = 4,          // one of the plane's fixed texts
};

struct PlaneError {
  PlaneErrorKind kind = PlaneErrorKind::Malformed;
  std::string text;  // set only for Text

  static PlaneError malformed() { return {PlaneErrorKind::Malformed, {}}; }
  static PlaneError cipher() { return {PlaneErrorKind::Cipher, {}}; }
  static PlaneError key_agreement() { return {PlaneErrorKind::KeyAgreement, {}}; }
  static PlaneError seal() { return {PlaneErrorKind::Seal, {}}; }
  static PlaneError with_text(std::string t) { return {PlaneErrorKind::Text, std::move(t)}; }

  bool operator==(const PlaneError&) const = default;
};

template <class T>
using PlaneResult = Result<T, PlaneError>;
using PlaneStatus = Result<void, PlaneError>;

}  // namespace tvx::plane
