// What the app reports about the system tunnel: status changes and start
// failures, each with a rising sequence number.
#include <optional>

#include "client/client.h"

namespace tvx::client {

namespace {

struct SystemStatus {
  const char* text;
  bool connected;
};

SystemStatus status_for(std::int32_t code) {
  switch (code) {
    case 1: return {"disconnected", false};
    case 2: return {"connecting", false};
    case 3: return {"connected", true};
    case 4: return {"reasserting", false};
    case 5: return {"disconnecting", false};
    default: return {"invalid", false};
  }
}

// Reports can arrive out of order; one older than the newest applied is stale.
// A "seq" that is not a non-negative integer is neither compared nor kept.
bool is_stale(Client& c, const json::Value& request) {
  const json::Value* seq = json::get_member(request, "seq");
  if (seq == nullptr) return false;
  std::optional<std::uint64_t> n = json::as_u64(*seq);
  if (!n) return false;
  if (*n < c.last_event_seq) return true;
  c.last_event_seq = *n;
  return false;
}

// Low 32 bits of any integer that fits in 64 signed bits; -1 for everything else.
std::int32_t status_code(const json::Value& request) {
  const json::Value* code = json::get_member(request, "code");
  if (code == nullptr) return -1;
  std::optional<std::int64_t> n = json::as_i64(*code);
  if (!n) return -1;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)));
}

}  // namespace

json::Value Client::apply_system_status(const json::Value& request) {
  if (is_stale(*this, request)) return snapshot();

  const std::int32_t code = status_code(request);
  const SystemStatus status = status_for(code);
  system_status = code;
  connected = status.connected;
  vpn_status = status.text;

  if (connected) {
    const json::Value* since = json::get_member(request, "connected_since_ms");
    std::optional<std::uint64_t> ms = since ? json::as_u64(*since) : std::nullopt;
    if (ms && *ms != 0) connected_since_ms = *ms;
  } else {
    connected_since_ms.reset();
  }

  // Any report means the system has the tunnel now; a failure stays until cleared.
  if (blocker && blocker->is_object()) {
    const std::string* kind = json::get_string(*blocker, "code");
    if (kind && *kind == "TUNNEL_NOT_ACTIVATED") blocker.reset();
  }
  return snapshot();
}

json::Value Client::report_tunnel_failure(const json::Value& request) {
  if (is_stale(*this, request)) return snapshot();

  const std::string* given = json::get_string(request, "message");
  std::string message = given ? *given : std::string("系统隧道没有建立");
  connected = false;
  system_status = 0;
  connected_since_ms.reset();
  vpn_status = "failed";
  blocker = json::Value::object({{"code", "TUNNEL_FAILED"}, {"message", std::move(message)}});
  return snapshot();
}

}  // namespace tvx::client
