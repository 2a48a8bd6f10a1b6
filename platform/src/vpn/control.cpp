/*
 * Carries the control channel's messages: JSON encoding and decoding above, line framing and
 * socket calls below. A client connects with connect_unix, checks the peer, then sends with
 * write_line and reads through a LineReader, whose lines go to decode_report. The decoders refuse
 * a message that lacks a field they need instead of filling it in. The read and write buffers are
 * wiped, because a start line carries secrets.
 */
#include "vpn/control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tvx::platform::vpn {

json::Value error_to_json(const Error& e) {
  return json::Value{{"domain", e.domain}, {"code", e.code}, {"description", e.description}};
}

std::optional<Error> error_from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const std::string* domain = json::get_string(v, "domain");
  const std::string* description = json::get_string(v, "description");
  const json::Value* code = json::get_member(v, "code");
  if (!domain || !description || !code) return std::nullopt;
  auto c = json::as_i64(*code);
  if (!c) return std::nullopt;
  return Error{*domain, static_cast<long>(*c), *description};
}

json::Value protocol_to_json(const ProviderProtocol& p) {
  json::Value v{{"provider_bundle_identifier", p.provider_bundle_identifier}, {"server_address", p.server_address}};
  // Null stands for no configuration, and protocol_from_json reads null or a missing member back
  // as none.
  v["provider_configuration"] = p.provider_configuration ? *p.provider_configuration : json::Value(nullptr);
  return v;
}

std::optional<ProviderProtocol> protocol_from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const std::string* id = json::get_string(v, "provider_bundle_identifier");
  const std::string* server = json::get_string(v, "server_address");
  if (!id || !server) return std::nullopt;
  ProviderProtocol p{*id, *server, std::nullopt};
  if (const json::Value* conf = json::get_member(v, "provider_configuration"); conf && !conf->is_null()) {
    if (!conf->is_object()) return std::nullopt;
    p.provider_configuration = *conf;
  }
  return p;
}

std::string encode_report(const TunnelReport& r) {
  json::Value v{{"status", static_cast<long>(r.status)}};
  v["connected_date_ms"] = r.connected_date_ms ? json::Value(*r.connected_date_ms) : json::Value(nullptr);
  v["last_error"] = r.last_error ? error_to_json(*r.last_error) : json::Value(nullptr);
  return json::write_compact(v);
}

Result<TunnelReport> decode_report(const std::string& line) {
  auto v = json::parse_strict(line);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("report is not an object");
  const json::Value* status = json::get_member(*v, "status");
  auto code = status ? json::as_i64(*status) : std::nullopt;
  // Checked before the cast, so a number beyond disconnecting cannot become a status that has no
  // enumerator.
  if (!code || *code < 0 || *code > static_cast<long>(VpnStatus::disconnecting)) return fail("bad status");
  TunnelReport r;
  r.status = static_cast<VpnStatus>(*code);
  if (const json::Value* d = json::get_member(*v, "connected_date_ms"); d && !d->is_null()) {
    r.connected_date_ms = json::as_i64(*d);
    if (!r.connected_date_ms) return fail("bad connected date");
  }
  if (const json::Value* e = json::get_member(*v, "last_error"); e && !e->is_null()) {
    r.last_error = error_from_json(*e);
    if (!r.last_error) return fail("bad last error");
  }
  return r;
}

// Bytes past the newline stay in buf_ for the next call: after reading "a\nbc" it returns "a" and
// keeps "bc".
std::optional<std::string> LineReader::next() {
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      if (nl > kMaxLineBytes) return std::nullopt;
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // Tested before reading on, so without a newline buf_ stops at 1048576 bytes plus one chunk of
    // 4096 at most.
    if (buf_.size() > kMaxLineBytes) return std::nullopt;
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream and drops an unfinished line; a receive timeout lands here as
    // an error too.
    if (n <= 0) return std::nullopt;
    const auto got = static_cast<std::size_t>(n);
    if (buf_.size() + got > buf_.capacity()) {
      // Grown by hand, so the old buffer is wiped before it is freed.
      std::string bigger;
      // With 4096 of capacity, 4000 bytes held and 500 read, max(8192, 4500) reserves 8192.
      bigger.reserve(std::max(buf_.capacity() * 2, buf_.size() + got));
      bigger.append(buf_);
      wipe(buf_);
      buf_.swap(bigger);
    }
    buf_.append(chunk, got);
    wipe(chunk, got);
  }
}

bool write_line(int fd, const std::string& line) {
  std::string data = line + "\n";
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take part of the data, so off marks where to go on. MSG_NOSIGNAL turns a closed
    // peer into an error instead of a SIGPIPE, which by default ends the process.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      wipe(data);
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  wipe(data);
  return true;
}

Result<int, int> connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: with the 108 bytes of sun_path on Linux, 107
  // characters is the longest.
  if (path.size() >= sizeof addr.sun_path) return fail(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    close(fd);
    return fail(err);
  }
  return fd;
}

static std::optional<ucred> peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

std::optional<unsigned> peer_uid(int fd) {
  auto c = peer_cred(fd);
  if (!c) return std::nullopt;
  return c->uid;
}

std::optional<int> peer_pid(int fd) {
  auto c = peer_cred(fd);
  if (!c) return std::nullopt;
  return c->pid;
}

bool trusted_peer(int fd) {
  auto uid = peer_uid(fd);
  // A uid that cannot be read counts as a refusal.
  return uid && (*uid == getuid() || *uid == 0);
}

}  // namespace tvx::platform::vpn
