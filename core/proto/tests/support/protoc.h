#pragma once
// protoc as an outside reader and writer of the wire format, for cross-checks.

#include <cstdint>
#include <string>
#include <vector>

namespace tvx::support {

// `protoc --decode_raw` of `bytes`; fails the current test when protoc fails.
std::string protoc_decode_raw(const std::vector<std::uint8_t>& bytes);

// `protoc --encode=<type>` of a text-format message against a schema in
// proto/tests/data.
std::vector<std::uint8_t> protoc_encode(const std::string& schema, const std::string& type,
                                        const std::string& text_format);

// Runs a shell command with `input` on stdin and returns its stdout; fails the
// current test on a non-zero exit.
std::string run_command(const std::string& cmd, const std::string& input);

// The envelope bytes inside a POST body "rpcbody=...", as Python's own form and
// base64 decoders read them (strictly: bad padding or stray bytes fail).
std::vector<std::uint8_t> rpcbody_bytes(const std::string& form_body);

}  // namespace tvx::support
