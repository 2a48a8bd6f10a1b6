#pragma once
// The tunnel protocol engine behind one C handle: the control session, the
// datagram queues, the two data transports, the login state machine and the
// caller's millisecond clock. Nothing here blocks or keeps time of its own.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "aes_cbc.h"
#include "fec.h"
#include "kcp.h"
#include "login.h"
#include "packet.h"
#include "plane_error.h"
#include "common/secret.h"
#include "session.h"
#include "shuffle.h"

namespace tvx::plane {

namespace link {

// Where the plane reads received datagrams from and puts datagrams to send.
class PacketIo {
 public:
  // The oldest received datagram, nullopt when there is none; false on failure.
  virtual bool recv(std::optional<Bytes>& out) = 0;
  virtual bool send(Bytes datagram) = 0;

 protected:
  ~PacketIo() = default;
};

// Two in-memory queues: filled by push, drained by pull. Never fails.
class QueueIo final : public PacketIo {
 public:
  bool recv(std::optional<Bytes>& out) override;
  bool send(Bytes datagram) override;
  void clear() {
    inbound.clear();
    outbound.clear();
    unsealed.clear();
  }

  std::deque<Bytes> inbound;
  std::deque<Bytes> outbound;
  // Data packets among `outbound` whose CBC passes wait for the next pull,
  // so the packets queued meanwhile are encrypted together. A deque's
  // elements stay where they are while it grows at either end.
  std::vector<Unsealed> unsealed;
};

}  // namespace link

namespace state {
struct Idle {};
struct LoginConfigured {
  SecretBytes request;  // the encoded login request: holds the account token
  std::uint64_t uid = 0;
};
struct Handshaking {
  SecretBytes request;
  std::uint64_t uid = 0;
  std::uint64_t deadline_ms = 0;
};
struct Authenticating {
  std::uint64_t uid = 0;
  std::uint64_t deadline_ms = 0;
  std::uint32_t login_id = 0;
};
struct Ready {};
struct Rejected {
  std::int32_t ret = 0;
};
struct TimedOut {};
struct Closed {};
}  // namespace state

// The alternatives' order is the order of the status codes.
using PlaneState = std::variant<state::Idle, state::LoginConfigured, state::Handshaking,
                                state::Authenticating, state::Ready, state::Rejected,
                                state::TimedOut, state::Closed>;

namespace event {
struct Connected {
  std::uint64_t session_id = 0;
  bool operator==(const Connected&) const = default;
};
struct StateChanged {
  bool operator==(const StateChanged&) const = default;
};
struct Message {
  std::string name;
  Bytes body;
  bool operator==(const Message&) const = default;
};
struct Response {
  std::uint32_t id = 0;
  Bytes body;
  bool operator==(const Response&) const = default;
};
struct Packet {
  Bytes bytes;
  bool operator==(const Packet&) const = default;
};
}  // namespace event

using PlaneEvent = std::variant<event::Connected, event::StateChanged, event::Message,
                                event::Response, event::Packet>;

// What the C caller sees of the state.
enum class StatusCode : std::int32_t { Pending = 0, Ready = 1, Rejected = 2, Ended = 3, TimedOut = 4 };

inline constexpr std::uint64_t kLoginDeadlineMs = 8000;
inline constexpr std::uint64_t kKeepAliveEveryS = 120;
// Used when the drawn seed is 0, which xorshift would never leave.
inline constexpr std::uint32_t kFallbackSeed = 0x9E3779B9u;

inline constexpr const char* kErrRecv = "recv";
inline constexpr const char* kErrSend = "send";
inline constexpr const char* kErrMode = "mode";
inline constexpr const char* kErrKcp = "kcp";
inline constexpr const char* kErrNotReady = "tunnel session is not ready";
inline constexpr const char* kErrLoginLate = "account login must be configured before start";
inline constexpr const char* kErrLoginFields = "missing account login fields";
inline constexpr const char* kErrStarted = "account login already started";

class Plane {
 public:
  Plane(Session session, link::QueueIo io, std::uint32_t seed);

  PlaneStatus set_data_mode(std::string_view mode);
  // Consumes the request; its token is wiped whatever the outcome.
  PlaneStatus configure_account_login(udp_frame::VpnLoginRequest request);
  PlaneStatus start();
  PlaneResult<std::vector<PlaneEvent>> poll();
  PlaneStatus send_tun_packet(ByteView packet);
  void set_state(PlaneState next);
  // Whether poll() reports each IP packet as an event too; a caller that
  // discards the events (the C interface) saves a copy of every packet.
  void set_packet_events(bool on) { packet_events_ = on; }

  StatusCode status() const;
  bool terminal() const;

  std::uint64_t clock_ms() const { return clock_ms_; }
  void set_clock(std::uint64_t ms) { clock_ms_ = ms; }

  Session& session() { return session_; }
  const Session& session() const { return session_; }
  link::QueueIo& io() { return io_; }
  std::deque<Bytes>& tun_out() { return tun_out_; }
  const PlaneState& state() const { return state_; }
  std::string_view data_mode() const { return kcp_mode_ ? "kcp" : "fec"; }
  fec::Fec& fec() { return fec_; }
  kcp::Kcp& kcp() { return kcp_; }
  std::uint32_t rng_state() const { return rng_.state(); }
  // Runs the CBC passes of the data packets queued since the last pull.
  void seal_outbound();

 private:
  // Returns false when the poll must stop (the error is in err).
  bool handle(Inbound&& in, std::vector<PlaneEvent>& events, std::optional<PlaneError>& err);
  void handle_data(std::uint8_t kind, Bytes&& payload, std::vector<PlaneEvent>& events);
  void deliver(Bytes&& packet, std::vector<PlaneEvent>& events);
  PlaneStatus send_data(std::uint8_t kind, ByteView body);
  PlaneStatus send_kcp_output(const kcp::Bytes& concatenated);
  bool queue(Bytes datagram) { return io_.send(std::move(datagram)); }
  bool carries_traffic() const;

  Session session_;
  link::QueueIo io_;
  fec::Fec fec_;
  std::deque<Bytes> tun_out_;
  bool packet_events_ = true;
  bool kcp_mode_ = false;  // data mode "kcp"; "fec" otherwise
  kcp::Kcp kcp_;
  PlaneState state_ = state::Idle{};
  std::uint64_t clock_ms_ = 0;
  XorShiftRng rng_;
};

}  // namespace tvx::plane
