/*
 * Takes a start or a re-login from opening its UDP connection to running packet flow. start()
 * loads the configuration and begins an attempt; a repeating timer then drives that attempt's
 * plane and deadline, a successful login leads to a settings request, and the provider's answer
 * moves the attempt to running. The attempt's start completion doubles as state: while it is set a
 * caller still waits and the start deadline binds. Callbacks hold session and attempt weakly and
 * check both again on the queue, so late ones fall away.
 */
#include "session.h"

#include "session_attempt.h"
#include "tunnel_log.h"

namespace tvx::tunnel {
namespace {

std::uint64_t ns(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); }

}  // namespace

// The sessions must be owned by a shared_ptr, because the callbacks take weak_from_this().
std::shared_ptr<PacketTunnelSession> PacketTunnelSession::create(std::shared_ptr<platform::Queue> queue,
                                                                 platform::UdpConnector connector,
                                                                 Operations operations, PlaneFactory planes) {
  return std::shared_ptr<PacketTunnelSession>(
      new PacketTunnelSession(std::move(queue), std::move(connector), std::move(operations), std::move(planes)));
}

// The clock is read through queue_ because the parameter has already been moved from; this relies
// on queue_ being declared before start_deadline_ns_.
PacketTunnelSession::PacketTunnelSession(std::shared_ptr<platform::Queue> queue, platform::UdpConnector connector,
                                         Operations operations, PlaneFactory planes)
    : queue_(std::move(queue)),
      connector_(std::move(connector)),
      operations_(std::move(operations)),
      planes_(std::move(planes)),
      start_deadline_ns_(queue_->now_ns()) {}

PacketTunnelSession::~PacketTunnelSession() {
  // A dropped session answers nobody: its attempt goes without its completions.
  if (pending_login_) pending_login_->cancel();
  if (current_) {
    current_->start_completion = nullptr;
    current_->stop_completions.clear();
  }
}

// Comparing pointers rejects an attempt that something still holds after another has become
// current.
bool PacketTunnelSession::is_live(const AttemptPtr& attempt) const {
  return attempt && attempt == current_ && attempt->plane;
}

void PacketTunnelSession::start(const ConfigSource& config_source, StartCompletion completion) {
  if (current_ || pending_login_) {
    completion(make_tunnel_error(TunnelErrorCode::busy));
    return;
  }
  auto config = config_source ? config_source() : std::nullopt;
  // Refusing an empty server list here also keeps the modulo in begin_attempt from dividing by
  // zero.
  if (!config || config->servers.empty()) {
    completion(make_tunnel_error(TunnelErrorCode::unavailable));
    return;
  }
  config_ = std::move(config);
  server_ = 0;
  failed_logins_ = 0;
  start_deadline_ns_ = now_ns() + ns(kStartupTimeout);
  begin_attempt(std::move(completion));
}

void PacketTunnelSession::begin_attempt(StartCompletion completion) {
  std::shared_ptr<KelmPacketBridge> bridge;
  if (config_) bridge = KelmPacketBridge::create(config_->plane_json.str(), planes_);
  const TunnelServer* server = nullptr;
  std::shared_ptr<platform::UdpConnection> connection;
  if (bridge) {
    server = &config_->servers[server_ % config_->servers.size()];
    connection = connector_ ? connector_(server->host, server->port) : nullptr;
  }
  // A missing plane and a missing connection end alike: a waiting start gets the error, while a
  // re-login has no caller, so the whole tunnel is cancelled.
  if (!connection) {
    auto error = make_tunnel_error(TunnelErrorCode::unavailable);
    if (completion) completion(error);
    else operations_.cancel_tunnel(error);
    return;
  }

  auto attempt = std::make_shared<Attempt>();
  const std::uint64_t now = now_ns();
  // A sole server may use the whole start budget, as there is no other to move on to. With
  // several, each gets 4 s within the 15 s: an attempt begun 1 s into the start ends at 5 s, one
  // begun at 12.5 s ends at 15 s, not 16.5 s.
  if (completion && config_->servers.size() == 1) attempt->deadline_ns = start_deadline_ns_;
  else if (completion) attempt->deadline_ns = std::min(now + ns(kAttemptTimeout), start_deadline_ns_);
  else attempt->deadline_ns = now + ns(kAttemptTimeout);
  attempt->connection = connection;
  attempt->settings = config_->network_settings(server->host);
  attempt->plane = std::move(bridge);
  attempt->start_completion = std::move(completion);
  current_ = attempt;

  // The attempt owns the connection and the timer, so a strong capture in their handlers would
  // form a cycle and keep the attempt alive.
  std::weak_ptr<PacketTunnelSession> weak_session = weak_from_this();
  std::weak_ptr<Attempt> weak_attempt = attempt;
  connection->set_state_handler([weak_session, weak_attempt](platform::ConnectionState state) {
    auto session = weak_session.lock();
    auto a = weak_attempt.lock();
    if (session && session->is_live(a)) session->connection_state_changed(a, state);
  });
  attempt->timer = queue_->repeating(std::chrono::nanoseconds(0), kTickInterval, kTickLeeway,
                                     [weak_session, weak_attempt] {
                                       auto session = weak_session.lock();
                                       auto a = weak_attempt.lock();
                                       if (session && session->is_live(a)) session->timer_fired(a);
                                     });
  connection->start(queue_);
}

void PacketTunnelSession::timer_fired(const AttemptPtr& attempt) {
  // Until its connection is ready, a re-login has its deadline pushed 4 s ahead on each tick, so
  // waiting for a network does not time it out. A start gets no such extension.
  if (!attempt->ready && !attempt->start_completion) attempt->deadline_ns = now_ns() + ns(kAttemptTimeout);
  if (check_deadline(attempt)) return;
  if (attempt->ready) {
    check_silence(attempt);
    auto bridge = attempt->plane;
    const bool tick_ok = bridge->plane().tick(now_ms()) == 0;
    pump(attempt, tick_ok);
  }
}

void PacketTunnelSession::check_silence(const AttemptPtr& attempt) {
  if (attempt->phase != Phase::running || !attempt->unanswered_since_ns) return;
  const std::uint64_t now = now_ns();
  // With the oldest unanswered datagram sent at 10 s, the tick at 15 s checks the peer and
  // restarts the count, so the next check comes no earlier than 20 s.
  if (now - *attempt->unanswered_since_ns < ns(kSilenceLimit)) return;
  tunnel_logger().notice("server_silent");
  attempt->plane->plane().check_peer();
  // The keep-alive this tick sends waits for an answer of its own.
  attempt->unanswered_since_ns = now;
}

// Returns true once it has failed the attempt, and the caller must then leave the attempt alone. A
// running attempt with no start to answer has no deadline.
bool PacketTunnelSession::check_deadline(const AttemptPtr& attempt) {
  if (!attempt->start_completion && attempt->phase == Phase::running) return false;
  if (now_ns() < attempt->deadline_ns) return false;
  fail(attempt, make_tunnel_error(TunnelErrorCode::timed_out), true, true);
  return true;
}

void PacketTunnelSession::qauth_succeeded(const AttemptPtr& attempt) {
  if (check_deadline(attempt)) return;
  tunnel_logger().notice("qauth_succeeded");
  attempt->phase = Phase::installing;
  // Installing is no longer held to the 4 s of an attempt: a start may use what is left of its 15
  // s, a re-login gets 15 s from now.
  attempt->deadline_ns = attempt->start_completion ? start_deadline_ns_ : now_ns() + ns(kStartupTimeout);
  // The host route keeps out the address the connection really uses, not
  // whatever a second lookup of the name would answer.
  if (auto used = attempt->connection->remote_address()) attempt->settings.tunnel_remote_address = *used;
  tunnel_logger().notice("network_settings_requested");
  request_settings(attempt, attempt->settings);
}

void PacketTunnelSession::request_settings(const AttemptPtr& attempt,
                                           std::optional<platform::TunnelNetworkSettings> settings) {
  // Noted before the call, since `settings` is moved away in it.
  const bool removal = !settings;
  std::weak_ptr<PacketTunnelSession> weak_session = weak_from_this();
  std::weak_ptr<Attempt> weak_attempt = attempt;
  // The completion arrives on a thread of the provider's; it hops onto the queue.
  operations_.set_network_settings(
      std::move(settings), [queue = queue_, weak_session, weak_attempt, removal](std::optional<platform::Error> error) {
        queue->async([weak_session, weak_attempt, removal, error = std::move(error)] {
          auto session = weak_session.lock();
          auto a = weak_attempt.lock();
          // is_live() is not asked here: an attempt that is stopping still needs this answer to go
          // on to clearing, even if its plane is closed.
          if (!session || !a) return;
          if (removal) session->network_settings_cleared(a, error);
          else session->network_settings_applied(a, error);
        });
      });
}

void PacketTunnelSession::network_settings_applied(const AttemptPtr& attempt, std::optional<platform::Error> error) {
  if (attempt != current_) return;
  if (attempt->phase != Phase::installing && attempt->phase != Phase::stopping) return;
  if (!error) tunnel_logger().notice("network_settings_applied");

  if (attempt->phase == Phase::stopping) {
    // A stop or failure came while the settings were being applied.
    attempt->phase = Phase::clearing;
    request_settings(attempt, std::nullopt);
    return;
  }

  // Set before the deadline check, which from here on binds just an attempt whose start is still
  // unanswered.
  attempt->phase = Phase::running;
  if (check_deadline(attempt)) return;
  if (error) {
    fail(attempt, std::move(*error), true, false);
    return;
  }
  auto bridge = attempt->plane;
  // Packets the plane already holds go to the device before the start is reported as done.
  if (!bridge || !deliver_tun_packets(*bridge)) {
    fail(attempt, make_tunnel_error(TunnelErrorCode::internal), true, true);
    return;
  }
  if (check_deadline(attempt)) return;
  // The flag belongs to the session, not the attempt, so a re-login does not open a second read
  // beside the one under way.
  if (!reading_) {
    reading_ = true;
    read_packets();
  }
  tunnel_logger().notice("provider_ready");
  // The completion is taken out before it runs, so it cannot be called twice and the attempt no
  // longer counts as starting.
  if (auto start = attempt->take_start()) {
    start(std::nullopt);
  } else {
    failed_logins_ = 0;
    operations_.set_reasserting(false);
  }
}

}  // namespace tvx::tunnel
