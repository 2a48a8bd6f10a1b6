// The plane's C interface: plain buffers and integer codes. Every call is
// noexcept, so a fault (exhausted memory) ends the process instead of
// unwinding into the caller.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "common/base64.h"
#include "common/cstr.h"
#include "common/json.h"
#include "common/text.h"
#include "keys.h"
#include "login.h"
#include "plane.h"
#include "tolvex_ffi.h"

using tvx::plane::Bytes;
using tvx::plane::ByteView;
using tvx::plane::Plane;


namespace tvx::plane::ffi {
namespace {

// Wraps one Plane per handle behind flat C calls. Create parses a JSON document into session keys,
// an optional data mode and an optional login. The caller then sets the clock, starts the plane
// and moves the datagrams itself: push and tick feed the plane and poll it, while pull and
// take_tun hand out what it has queued. Calls on one handle share the plane and its queues under
// the handle's mutex. Destroy does not take that mutex, so it must come after the other calls have
// returned.
constexpr std::size_t kMaxInput = TVX_PLANE_MAX_DATAGRAM;
// A larger request is refused, not cut short, so a caller that wants more asks in pieces.
constexpr std::size_t kMaxRandom = 64;
constexpr std::uint32_t kSeqStartRange = 100000;

// Hex digits without separators, two per byte, either case.
std::optional<Bytes> decode_hex(std::string_view text) {
  auto raw = text::from_hex(text);
  if (!raw) return std::nullopt;
  Bytes out(raw->begin(), raw->end());
  // This string is a second copy of what may be a private key, so it is cleared once the bytes are
  // in out.
  wipe(*raw);
  return out;
}

// A required hex string member, decoded.
std::optional<Bytes> hex_member(const json::Value& doc, const char* key) {
  const std::string* s = json::get_string(doc, key);
  if (!s) return std::nullopt;
  return decode_hex(*s);
}

// Success is the exact count coming back; n must lie in 1..kMaxRandom, as the callee refuses the
// rest.
bool random_fill(std::uint8_t* buf, std::size_t n) { return tvx_random_bytes(buf, n) == static_cast<int32_t>(n); }

std::optional<std::uint64_t> wall_clock_ms() {
  timespec ts{};
  // Negative seconds would become a huge number in the unsigned cast below, so they are refused
  // first.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  const auto secs = static_cast<std::uint64_t>(ts.tv_sec);
  if (secs > std::numeric_limits<std::uint64_t>::max() / 1000) return std::nullopt;
  const std::uint64_t ms = secs * 1000;
  // Whole milliseconds, cut and not rounded: 1999999 ns gives 1.
  const auto sub = static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
  if (ms > std::numeric_limits<std::uint64_t>::max() - sub) return std::nullopt;
  return ms + sub;
}

// All or nothing: the first field that is absent or malformed gives an empty result, and
// build_plane then gives up on the whole document.
std::optional<udp_frame::VpnLoginRequest> parse_login_fields(const json::Value& doc) {
  const std::string* uid_text = json::get_string(doc, "loginUid");
  if (!uid_text || uid_text->empty()) return std::nullopt;
  // Digits only, whatever parse_u64 would accept: "+42" stops at its first character.
  for (char c : *uid_text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto uid = text::parse_u64(*uid_text);
  if (!uid || *uid == 0) return std::nullopt;

  const std::string* token = json::get_string(doc, "loginToken");
  // Trimming serves only the test for a blank token; the token itself is sent with its spaces as
  // given.
  if (!token || text::trim(*token).empty()) return std::nullopt;

  const std::string* dev_b64 = json::get_string(doc, "loginDevInfo");
  if (!dev_b64) return std::nullopt;
  auto dev_raw = base64::decode(*dev_b64);
  if (!dev_raw) return std::nullopt;
  const auto* dev_bytes = reinterpret_cast<const std::uint8_t*>(dev_raw->data());
  auto dev = proto::DevInfo::decode(ByteView(dev_bytes, dev_raw->size()));
  if (!dev) return std::nullopt;

  std::uint8_t r[2];
  if (!random_fill(r, sizeof r)) return std::nullopt;
  // Low byte first, then reduced to 0..999 ms on top of the clock: bytes D2 04 make 1234, which
  // adds 234 ms.
  const std::uint16_t jitter = static_cast<std::uint16_t>(r[0] | (r[1] << 8));
  auto now = wall_clock_ms();
  if (!now) return std::nullopt;
  const std::uint64_t extra = jitter % 1000;
  if (*now > std::numeric_limits<std::uint64_t>::max() - extra) return std::nullopt;

  udp_frame::VpnLoginRequest req;
  req.uid = *uid;
  req.token.assign(ByteView(reinterpret_cast<const std::uint8_t*>(token->data()), token->size()));
  req.dev_info = std::move(*dev);
  req.timestamp_ms = *now + extra;
  req.flag = false;
  return req;
}

std::optional<Plane> build_plane(const json::Value& doc) {
  auto server_pub = hex_member(doc, "server_pub");
  if (!server_pub) return std::nullopt;
  auto client_priv = hex_member(doc, "client_priv");
  if (!client_priv || client_priv->size() != wire::kX25519KeySize) {
    if (client_priv) wipe(*client_priv);
    return std::nullopt;
  }
  SecretBytes priv(std::move(*client_priv));
  auto aes = hex_member(doc, "aes_key");
  if (!aes) return std::nullopt;
  SecretBytes aes_key(std::move(*aes));
  auto shuf = hex_member(doc, "shuf_key");
  if (!shuf) return std::nullopt;
  SecretBytes shuf_key(std::move(*shuf));
  if (server_pub->size() != wire::kX25519KeySize || !aes_cbc::valid_key_length(aes_key.size()) ||
      !aes_cbc::valid_key_length(shuf_key.size())) {
    return std::nullopt;
  }

  std::uint8_t r[8];
  if (!random_fill(r, sizeof r)) return std::nullopt;
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | r[i];
  const auto low = static_cast<std::uint32_t>(word);
  const auto high = static_cast<std::uint32_t>(word >> 32);

  Session session(std::move(*server_pub), std::move(priv.buffer()), std::move(aes_key.buffer()),
                  std::move(shuf_key.buffer()), low % kSeqStartRange + 1);
  Plane plane(std::move(session), link::QueueIo{}, high);

  if (doc.contains("data_mode")) {
    const std::string* mode = json::get_string(doc, "data_mode");
    if (!mode || !plane.set_data_mode(*mode)) return std::nullopt;
  }
  if (doc.contains("loginUid") || doc.contains("loginToken") || doc.contains("loginDevInfo")) {
    auto req = parse_login_fields(doc);
    if (!req) return std::nullopt;
    if (!plane.configure_account_login(std::move(*req))) return std::nullopt;
  }
  return plane;
}

// One poll; after a terminal change nothing more goes out or comes in.
int32_t drive_plane(Plane& plane) {
  auto events = plane.poll();
  // Tested after the poll, because the poll can be what ends the plane, and done even when the
  // poll failed.
  if (plane.terminal()) plane.io().clear();
  return events ? TVX_PLANE_OK : TVX_PLANE_FAILED;
}

// Copies the oldest item out when it fits.
int32_t take_front(std::deque<Bytes>& q, std::uint8_t* buffer, std::size_t capacity) {
  if (q.empty()) return 0;
  const Bytes& front = q.front();
  // The item stays at the front, so the caller can retry with a larger buffer; until then it holds
  // back those behind it.
  if (front.size() > capacity) return TVX_PLANE_FAILED;
  if (!front.empty()) std::memcpy(buffer, front.data(), front.size());
  // The size is read before the pop, which destroys what front refers to.
  const auto n = static_cast<int32_t>(front.size());
  q.pop_front();
  return n;
}

// Runs f on the plane with the mutex held; a null or poisoned handle is refused without running
// it. The mutex is not recursive, so f must not call back into this interface with the same
// handle.
template <class F>
int32_t locked(TvxPlaneHandle* h, F&& f) {
  if (!h) return TVX_PLANE_BAD_ARGUMENT;
  std::lock_guard<std::mutex> guard(h->lock);
  if (h->poisoned) return TVX_PLANE_BAD_ARGUMENT;
  return f(h->plane);
}

}  // namespace
}  // namespace tvx::plane::ffi

using namespace tvx::plane::ffi;

extern "C" {

TvxPlaneHandle* tvx_plane_create(const char* config) noexcept {
  auto text = tvx::cstr::c_str_to_text(config);
  if (!text) return nullptr;
  auto doc = tvx::json::Value::parse(text->begin(), text->end(), nullptr, false);
  if (doc.is_discarded()) return nullptr;
  auto plane = build_plane(doc);
  tvx::wipe(doc);  // key material and the token were copied out of it
  if (!plane) return nullptr;
  // Events never cross this interface: no copy of each packet for them.
  plane->set_packet_events(false);
  return new TvxPlaneHandle{{}, false, std::move(*plane)};
}

void tvx_plane_destroy(TvxPlaneHandle* plane) noexcept { delete plane; }

int32_t tvx_plane_start(TvxPlaneHandle* plane) noexcept {
  return locked(plane, [](Plane& p) { return p.start() ? TVX_PLANE_OK : TVX_PLANE_FAILED; });
}

int32_t tvx_plane_shutdown(TvxPlaneHandle* plane) noexcept {
  return locked(plane, [](Plane& p) {
    // An idle plane stays idle; from every other state it becomes Closed.
    if (std::holds_alternative<tvx::plane::state::Idle>(p.state())) {
      p.set_state(tvx::plane::state::Idle{});
    } else {
      p.set_state(tvx::plane::state::Closed{});
    }
    p.io().clear();
    return TVX_PLANE_OK;
  });
}

// Unlike a tick, this does not poll, and it takes an earlier time as well.
int32_t tvx_plane_set_clock(TvxPlaneHandle* plane, uint64_t ms) noexcept {
  return locked(plane, [ms](Plane& p) {
    p.set_clock(ms);
    return TVX_PLANE_OK;
  });
}

int32_t tvx_plane_tick(TvxPlaneHandle* plane, uint64_t ms) noexcept {
  return locked(plane, [ms](Plane& p) {
    // The clock only moves forward here: at 5000, a tick of 4900 leaves it at 5000 but still
    // polls.
    if (ms > p.clock_ms()) p.set_clock(ms);
    return drive_plane(p);
  });
}

int32_t tvx_plane_push(TvxPlaneHandle* plane, const uint8_t* data, size_t length) noexcept {
  if (!plane) return TVX_PLANE_BAD_ARGUMENT;
  if (length == 0) return TVX_PLANE_OK;
  if (!data) return TVX_PLANE_BAD_ARGUMENT;
  if (length > kMaxInput) return TVX_PLANE_TOO_LONG;
  // The queue needs bytes of its own, since the caller may reuse its buffer after the call;
  // copying before the lock keeps the allocation outside it.
  Bytes copy(data, data + length);
  return locked(plane, [&copy](Plane& p) {
    p.io().inbound.push_back(std::move(copy));
    // The datagram is handled at once, at the time last set, so the caller updates the clock
    // before pushing.
    return drive_plane(p);
  });
}

int32_t tvx_plane_pull(TvxPlaneHandle* plane, uint8_t* buffer, size_t capacity) noexcept {
  if (!buffer) return TVX_PLANE_BAD_ARGUMENT;
  return locked(plane, [&](Plane& p) {
    p.seal_outbound();
    return take_front(p.io().outbound, buffer, capacity);
  });
}

int32_t tvx_plane_tun_send(TvxPlaneHandle* plane, const uint8_t* data, size_t length) noexcept {
  if (!plane) return TVX_PLANE_BAD_ARGUMENT;
  if (length == 0) return TVX_PLANE_OK;
  if (!data) return TVX_PLANE_BAD_ARGUMENT;
  if (length > kMaxInput) return TVX_PLANE_TOO_LONG;
  // Encoded straight from the caller's buffer, which stays valid for the call.
  const ByteView packet(data, length);
  return locked(plane, [packet](Plane& p) { return p.send_tun_packet(packet) ? TVX_PLANE_OK : TVX_PLANE_FAILED; });
}

int32_t tvx_plane_take_tun(TvxPlaneHandle* plane, uint8_t* buffer, size_t capacity) noexcept {
  if (!buffer) return TVX_PLANE_BAD_ARGUMENT;
  return locked(plane, [&](Plane& p) { return take_front(p.tun_out(), buffer, capacity); });
}

int32_t tvx_plane_status(TvxPlaneHandle* plane) noexcept {
  return locked(plane, [](Plane& p) { return static_cast<int32_t>(p.status()); });
}

// Moves the last ping back by a full keep-alive interval, for a later poll to act on; nothing is
// sent by this call.
int32_t tvx_plane_check_peer(TvxPlaneHandle* plane) noexcept {
  return locked(plane, [](Plane& p) {
    // Wrapping on purpose: the poll's test subtracts the same way.
    p.session().last_ping_s = p.clock_ms() / 1000 - tvx::plane::kKeepAliveEveryS;
    return TVX_PLANE_OK;
  });
}

int32_t tvx_random_bytes(uint8_t* buffer, size_t count) noexcept {
  if (!buffer || count == 0 || count > kMaxRandom) return TVX_PLANE_BAD_ARGUMENT;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return TVX_PLANE_BAD_ARGUMENT;
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = read(fd, buffer + got, count - got);
    // A signal may interrupt the read before it delivers bytes; that is retried, while an error or
    // end of file stops the loop and fails the short count below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return got == count ? static_cast<int32_t>(count) : TVX_PLANE_BAD_ARGUMENT;
}

int32_t tvx_shuffle_key_from_hex(const char* hex, uint8_t* buffer, size_t capacity) noexcept {
  auto text = tvx::cstr::c_str_to_text(hex);
  if (!text) return TVX_PLANE_BAD_ARGUMENT;
  auto key = decode_hex(tvx::text::trim(*text));
  if (!key) return TVX_PLANE_BAD_ARGUMENT;
  tvx::SecretBytes secret(std::move(*key));
  if (!buffer || !tvx::plane::aes_cbc::valid_key_length(secret.size()) || capacity < secret.size()) {
    return TVX_PLANE_BAD_ARGUMENT;
  }
  std::memcpy(buffer, secret.data(), secret.size());
  return static_cast<int32_t>(secret.size());
}

int32_t tvx_copy_documented_server_pub(uint8_t* buffer, size_t capacity) noexcept {
  if (!buffer || capacity < tvx::plane::wire::kX25519KeySize) return TVX_PLANE_BAD_ARGUMENT;
  const auto key = tvx::plane::server_pub::documented_server_pub();
  std::memcpy(buffer, key.data(), key.size());
  return static_cast<int32_t>(key.size());
}

}  // extern "C"
