// The control channel between the app and a tunnel process: one JSON object
// per line over a Unix stream socket. The app sends ops ("status", "start",
// "stop", "wake"); the tunnel answers every op and every change with a report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "common/secret.h"
#include "platform/error.h"
#include "platform/provider.h"
#include "platform/vpn.h"

namespace tvx::platform::vpn {

struct TunnelReport {
  VpnStatus status = VpnStatus::disconnected;
  std::optional<std::int64_t> connected_date_ms;
  std::optional<Error> last_error;
  bool operator==(const TunnelReport&) const = default;
};

json::Value error_to_json(const Error& e);
std::optional<Error> error_from_json(const json::Value& v);
json::Value protocol_to_json(const ProviderProtocol& p);
std::optional<ProviderProtocol> protocol_from_json(const json::Value& v);

std::string encode_report(const TunnelReport& r);
Result<TunnelReport> decode_report(const std::string& line);

// Longest line either side accepts; a longer one ends the connection.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

// Splits a byte stream into lines.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The lines carry the start options with the session token.
  ~LineReader() { wipe(buf_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // The next line without its newline; nullopt at end of stream, on an error
  // or when a line grows past kMaxLineBytes.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buf_;
};

// Writes `line` and a newline, whole; false on any failure.
bool write_line(int fd, const std::string& line);

// A connected stream socket to `path`, or the errno.
Result<int, int> connect_unix(const std::string& path);
// The peer's uid over SO_PEERCRED.
std::optional<unsigned> peer_uid(int fd);
std::optional<int> peer_pid(int fd);
// Peers we talk to: our own user or root.
bool trusted_peer(int fd);

}  // namespace tvx::platform::vpn
