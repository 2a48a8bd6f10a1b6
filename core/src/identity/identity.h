#pragma once
// The two stable random identifiers of a data directory ("device.id", "install.id").

#include <string>

#include "common/result.h"

namespace tvx::identity {

struct Ids {
  std::string device_id;
  std::string install_id;
};

// Loads both identifiers from `data_dir`, creating the directory and any
// missing or invalid file. Fails when the two come out equal.
Result<Ids> load_or_create(const std::string& data_dir);

// The identifier in `path` when it holds one (whitespace around it ignored),
// else a new one written there.
Result<std::string> load_or_create_id(const std::string& path);

// A new lower-case version-4 UUID from /dev/urandom.
Result<std::string> random_uuid();

// 36 characters, hyphens at 8, 13, 18 and 23, hex digits of either case elsewhere.
bool is_uuid_text(std::string_view s);

// The hyphenated lower-case form of 16 bytes, with version 4 and the RFC 4122
// variant stamped in.
std::string format_uuid_v4(const unsigned char (&bytes)[16]);

}  // namespace tvx::identity
