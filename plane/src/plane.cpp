#include "plane.h"

#include <cstdlib>
#include <limits>

#include "classify.h"
#include "frames.h"
#include "packet.h"

namespace tvx::plane {

namespace link {

// An empty queue still counts as success: out is reset and true returned. poll() relies on the
// difference, ending its loop on nullopt and failing on false.
bool QueueIo::recv(std::optional<Bytes>& out) {
  if (inbound.empty()) {
    out.reset();
  } else {
    out = std::move(inbound.front());
    inbound.pop_front();
  }
  return true;
}

bool QueueIo::send(Bytes datagram) {
  outbound.push_back(std::move(datagram));
  return true;
}

}  // namespace link

namespace {

// Comparing against max - b keeps the test itself from overflowing. With a three below the maximum
// and b = 8000 the sum would wrap to a tiny deadline; the maximum is returned instead.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

PlaneError text(const char* t) { return PlaneError::with_text(t); }

template <class S>
bool is(const PlaneState& s) {
  return std::holds_alternative<S>(s);
}

}  // namespace

Plane::Plane(Session session, link::QueueIo io, std::uint32_t seed)
    : session_(std::move(session)),
      io_(std::move(io)),
      rng_(seed == 0 ? kFallbackSeed : seed) {
  // The keys were checked when the handle was made; a bad one here is a fault.
  if (!session_.aes_cipher || !session_.shuf_cipher) std::abort();
}

PlaneStatus Plane::set_data_mode(std::string_view mode) {
  if (mode != "fec" && mode != "kcp") return fail(text(kErrMode));
  kcp_mode_ = mode == "kcp";
  return {};
}

PlaneStatus Plane::configure_account_login(udp_frame::VpnLoginRequest request) {
  // The token leaves with the record on every path: it is a SecretBytes.
  if (!is<state::Idle>(state_) || session_.session_id != 0 || !session_.pending.empty()) {
    return fail(text(kErrLoginLate));
  }
  if (request.uid == 0 || request.token.empty() || request.timestamp_ms == 0 ||
      request.dev_info.devuuid.empty()) {
    return fail(text(kErrLoginFields));
  }
  SecretBytes encoded = request.encode();
  const std::string& devuuid = request.dev_info.devuuid;
  session_.devuuid.assign(devuuid.begin(), devuuid.end());
  static constexpr std::string_view kAppName = "tolvex";
  session_.app_name.assign(kAppName.begin(), kAppName.end());
  state_ = state::LoginConfigured{std::move(encoded), request.uid};
  return {};
}

// Changes state last, so a failed build or send leaves LoginConfigured and its request in place. A
// login started at clock 1000 gets the deadline 9000, and a poll() at exactly 9000 times out.
PlaneStatus Plane::start() {
  if (!is<state::Idle>(state_) && !is<state::LoginConfigured>(state_)) return fail(text(kErrStarted));
  auto datagram = build_handshake_frame(session_, rng_, clock_ms_);
  if (!datagram) return fail(std::move(datagram).error());
  if (!queue(std::move(*datagram))) return fail(text(kErrSend));
  if (auto* lc = std::get_if<state::LoginConfigured>(&state_)) {
    state::Handshaking next{std::move(lc->request), lc->uid, saturating_add(clock_ms_, kLoginDeadlineMs)};
    state_ = std::move(next);
  }
  return {};
}

// Besides switching state this resets the session and throws away uncollected packets in tun_out_.
// Pointers from get_if into the old state are dead afterwards. Steps that must keep the session,
// such as becoming Ready, assign state_ directly instead.
void Plane::set_state(PlaneState next) {
  // SecretBytes wipes the request over its whole buffer when it goes.
  if (auto* lc = std::get_if<state::LoginConfigured>(&state_)) lc->request.clear();
  if (auto* hs = std::get_if<state::Handshaking>(&state_)) hs->request.clear();
  state_ = std::move(next);
  session_.reset();
  session_.peer_dead = false;
  tun_out_.clear();
}

StatusCode Plane::status() const {
  // The numbers are positions in the PlaneState variant: 4 is Ready, 5 Rejected, 6 TimedOut and 7
  // Closed. Reordering the alternatives would change the reported codes without a compile error.
  switch (state_.index()) {
    case 4:
      return StatusCode::Ready;
    case 5:
      return StatusCode::Rejected;
    case 6:
      return StatusCode::TimedOut;
    case 7:
      return StatusCode::Ended;
    default:
      return StatusCode::Pending;
  }
}

bool Plane::terminal() const {
  return is<state::Rejected>(state_) || is<state::TimedOut>(state_) || is<state::Closed>(state_);
}

// Idle counts because a plane without a login does not pass through Ready; its session id alone
// opens it. In Handshaking and Authenticating traffic is held back until the login is answered,
// whatever the id.
bool Plane::carries_traffic() const {
  return session_.session_id != 0 && (is<state::Idle>(state_) || is<state::Ready>(state_));
}

// Laid out now, with its random draws in order; encrypted with the others
// queued by the next pull.
PlaneStatus Plane::send_data(std::uint8_t kind, ByteView body) {
  PreparedPacket p = prepare_data_packet(kind, session_.session_id, body, rng_);
  io_.outbound.push_back(std::move(p.bytes));
  io_.unsealed.push_back({&io_.outbound.back(), p.layout});
  return {};
}

void Plane::seal_outbound() {
  if (io_.unsealed.empty()) return;
  // The keys were checked when the plane was made: a failure here is a fault.
  if (!seal_prepared(io_.unsealed, *session_.aes_cipher, *session_.shuf_cipher)) std::abort();
  io_.unsealed.clear();
}

PlaneStatus Plane::send_kcp_output(const kcp::Bytes& concatenated) {
  auto segments = kcp::split_segments(concatenated.data(), concatenated.size());
  if (!segments) return fail(text(kErrKcp));
  for (const auto seg : *segments) {
    auto st = send_data(wire::kPacketKcp, seg);
    if (!st) return st;
  }
  return {};
}

void Plane::deliver(Bytes&& packet, std::vector<PlaneEvent>& events) {
  // The event gets a copy because packet, being named, is an lvalue here; the move into tun_out_
  // must therefore come second.
  if (packet_events_) events.push_back(event::Packet{packet});
  tun_out_.push_back(std::move(packet));
}

void Plane::handle_data(std::uint8_t kind, Bytes&& payload, std::vector<PlaneEvent>& events) {
  if (!carries_traffic()) return;
  if (kind == wire::kPacketFec) {
    fec_.tick(clock_ms_);
    if (auto packets = fec_.decode(payload)) {
      for (auto& p : *packets) deliver(std::move(p), events);
    }
    // A failed send of the report is not the received datagram's fault.
    if (auto report = fec_.take_loss_report()) (void)send_data(wire::kPacketFec, *report);
  } else if (kind == wire::kPacketKcp) {
    auto replies = kcp_.input(payload.data(), payload.size(), clock_ms_);
    if (!replies) return;
    // Delivered packets are drained before the replies are split, so replies that cannot be split
    // cost no received packet.
    auto& delivered = kcp_.delivered();
    while (!delivered.empty()) {
      deliver(std::move(delivered.front()), events);
      delivered.pop_front();
    }
    auto segments = kcp::split_segments(replies->data(), replies->size());
    if (!segments) return;
    for (const auto seg : *segments) (void)send_data(wire::kPacketKcp, seg);
  } else {
    deliver(std::move(payload), events);
  }
}

bool Plane::handle(Inbound&& in, std::vector<PlaneEvent>& events, std::optional<PlaneError>& err) {
  if (auto* ha = std::get_if<inbound::HandshakeAccepted>(&in)) {
    (void)ha;
    if (auto* hs = std::get_if<state::Handshaking>(&state_)) {
      const std::uint32_t id = session_.next_seq();
      auto frames = build_message_frames(session_, 4, id, "qauth", hs->request.view(), rng_, clock_ms_);
      bool sent = frames.ok();
      if (sent) {
        for (auto& d : *frames) {
          if (!queue(std::move(d))) {
            sent = false;
            break;
          }
        }
      }
      if (!sent) {
        err = frames ? text(kErrSend) : std::move(frames).error();
        set_state(state::Closed{});
        return false;
      }
      // What is needed from hs is copied first and the request wiped, because assigning state_
      // destroys the Handshaking object hs points to. The deadline is carried over, so handshake
      // and login share one 8000 ms budget.
      state::Authenticating next{hs->uid, hs->deadline_ms, id};
      hs->request.clear();
      state_ = next;
    } else if (is<state::Idle>(state_)) {
      events.push_back(event::Connected{session_.session_id});
    }
  } else if (std::holds_alternative<inbound::Close>(in)) {
    if (!is<state::Idle>(state_)) set_state(state::Closed{});
    events.push_back(event::StateChanged{});
  } else if (std::holds_alternative<inbound::KeyChange>(in)) {
    if (is<state::Handshaking>(state_)) {
      set_state(state::Closed{});
      events.push_back(event::StateChanged{});
    }
  } else if (auto* n = std::get_if<inbound::Notice>(&in)) {
    events.push_back(event::Message{std::move(n->name), std::move(n->body)});
  } else if (auto* r = std::get_if<inbound::Response>(&in)) {
    auto* auth = std::get_if<state::Authenticating>(&state_);
    if (auth && r->id == auth->login_id) {
      auto answer = udp_frame::VpnLoginResponse::decode(r->body);
      // An unreadable answer closes the plane, a nonzero ret rejects the login and is kept in the
      // state, and a uid that differs from the requested one closes it. An answer without a uid is
      // accepted.
      if (!answer) {
        set_state(state::Closed{});
      } else if (answer->ret != 0) {
        set_state(state::Rejected{answer->ret});
      } else if (answer->uid && *answer->uid != auth->uid) {
        set_state(state::Closed{});
      } else {
        const std::uint32_t login_id = auth->login_id;
        std::erase_if(session_.pending, [&](const auto& kv) { return kv.second.message_id == login_id; });
        state_ = state::Ready{};
        events.push_back(event::Connected{session_.session_id});
        return true;
      }
      events.push_back(event::StateChanged{});
    } else if (session_.session_id != 0 && (is<state::Idle>(state_) || is<state::Ready>(state_))) {
      events.push_back(event::Response{r->id, std::move(r->body)});
    }
  } else if (auto* d = std::get_if<inbound::Data>(&in)) {
    handle_data(d->kind, std::move(d->contents), events);
  }
  return true;
}

// Deadlines are checked before datagrams are read, so a login answer still queued at the deadline
// is not used. An error return carries no events, though packets already in tun_out_ stay there.
PlaneResult<std::vector<PlaneEvent>> Plane::poll() {
  std::vector<PlaneEvent> events;
  if (terminal()) return events;

  if (auto* hs = std::get_if<state::Handshaking>(&state_); hs && clock_ms_ >= hs->deadline_ms) {
    set_state(state::TimedOut{});
    events.push_back(event::StateChanged{});
    return events;
  }
  if (auto* au = std::get_if<state::Authenticating>(&state_); au && clock_ms_ >= au->deadline_ms) {
    set_state(state::TimedOut{});
    events.push_back(event::StateChanged{});
    return events;
  }

  for (;;) {
    std::optional<Bytes> d;
    if (!io_.recv(d)) return fail(text(kErrRecv));
    if (!d) break;
    auto decoded = decode_datagram(session_, *d, clock_ms_);
    if (!decoded) continue;
    std::optional<PlaneError> err;
    if (!handle(std::move(decoded->inbound), events, err)) return fail(std::move(*err));
    // Tested after handle(), which may have reset the session.
    if (decoded->ack && session_.session_id != 0) {
      auto ack = build_ack_frame(session_, *decoded->ack, rng_);
      if (!ack) return fail(std::move(ack).error());
      if (!queue(std::move(*ack))) return fail(text(kErrSend));
    }
  }

  const bool pinging = session_.session_id != 0 && session_.ping_enabled &&
                       (is<state::Idle>(state_) || is<state::Ready>(state_));
  // Whole seconds are compared: after a ping at second 10, a clock of 129999 ms gives 129 - 10 =
  // 119 and waits, while 130000 gives 120 and pings. last_ping_s is set before building, so a
  // failed ping is not repeated until the next interval.
  if (pinging && clock_ms_ / 1000 - session_.last_ping_s >= kKeepAliveEveryS) {
    session_.last_ping_s = clock_ms_ / 1000;
    static constexpr std::uint8_t kPing[] = {'p', 'i', 'n', 'g'};
    const std::uint32_t id = session_.next_seq();
    auto frames = build_message_frames(session_, 5, id, ".ping", kPing, rng_, clock_ms_);
    if (!frames) return fail(std::move(frames).error());
    for (auto& f : *frames) {
      if (!queue(std::move(f))) return fail(text(kErrSend));
    }
  }

  // retransmit_due() can set peer_dead. The old value is kept so that an Idle plane, which is not
  // closed here, reports the death once, and died is worked out before set_state() clears the
  // flag.
  const bool was_dead = session_.peer_dead;
  auto due = session_.retransmit_due(clock_ms_);
  const bool died = session_.peer_dead && !was_dead;
  if (session_.peer_dead && (is<state::Handshaking>(state_) || is<state::Authenticating>(state_) ||
                             is<state::Ready>(state_))) {
    set_state(state::Closed{});
    events.push_back(event::StateChanged{});
    return events;
  }
  for (const auto& f : due) {
    auto sealed = seal_due_frame(session_.shuf_key.view(), f, rng_);
    if (!sealed) return fail(std::move(sealed).error());
    if (!queue(std::move(*sealed))) return fail(text(kErrSend));
  }

  if (kcp_mode_ && carries_traffic()) {
    for (auto& seg : kcp_.flush(clock_ms_)) {
      auto st = send_data(wire::kPacketKcp, seg);
      if (!st) return fail(std::move(st).error());
    }
  }

  if (died) events.push_back(event::StateChanged{});
  return events;
}

PlaneStatus Plane::send_tun_packet(ByteView packet) {
  if (!carries_traffic()) return fail(text(kErrNotReady));
  if (kcp_mode_) {
    // A dead link or a finished peer would swallow the packet: say so.
    if (kcp_.dead() || kcp_.peer_finished()) return fail(text(kErrKcp));
    auto out = kcp_.send(packet.data(), packet.size(), clock_ms_);
    if (!out) return fail(text(kErrKcp));
    return send_kcp_output(*out);
  }
  fec_.tick(clock_ms_);
  auto frames = fec_.encode(packet);
  if (!frames) return fail(PlaneError::malformed());
  for (const auto& f : *frames) {
    auto st = send_data(wire::kPacketFec, f);
    if (!st) return st;
  }
  return {};
}

}  // namespace tvx::plane
