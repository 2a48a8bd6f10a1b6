// The data path of an attempt: connection states, received datagrams, the
// pump that reads the plane's status and sends what it queued, and the packets
// of the virtual interface in both directions.
#include "platform/buffer_pool.h"
#include "session.h"
#include "session_attempt.h"
#include "tunnel_log.h"
#include "tvx_plane.h"

namespace tvx::tunnel {
namespace {

void give_back(std::vector<platform::UdpConnection::Received>& received) {
  thread_local std::vector<platform::Bytes> spent;
  for (auto& r : received) {
    if (r.content) spent.push_back(std::move(*r.content));
  }
  platform::packet_buffers().give(spent);
}

}  // namespace

using platform::ConnectionState;

void PacketTunnelSession::connection_state_changed(const AttemptPtr& attempt, ConnectionState state) {
  switch (state) {
    case ConnectionState::ready: {
      // Only the first ready starts the plane; a repeat must not start it again.
      if (attempt->ready) return;
      if (check_deadline(attempt)) return;
      attempt->ready = true;
      auto bridge = attempt->plane;
      // The plane gets the time before it starts, and a refused clock skips the start altogether.
      // Either failure asks for another attempt.
      if (bridge->plane().set_clock(now_ms()) != 0 || bridge->plane().start() != 0) {
        fail(attempt, make_tunnel_error(TunnelErrorCode::internal), true, true);
        return;
      }
      // Armed before the pump, which may fail and close the attempt; receive_next itself doesn't
      // check for that.
      receive_next(attempt);
      pump(attempt, true);
      return;
    }
    case ConnectionState::waiting:
      // Before the first ready the attempt's deadline decides.
      if (!attempt->ready) return;
      tunnel_logger().error("udp_path_lost");
      fail(attempt, make_tunnel_error(TunnelErrorCode::line_interrupted), true, true);
      return;
    // Unlike waiting, these end the attempt even before the first ready, since the connection
    // can't recover from them.
    case ConnectionState::failed:
    case ConnectionState::cancelled:
      tunnel_logger().error("udp_connection_ended");
      fail(attempt, make_tunnel_error(TunnelErrorCode::line_interrupted), true, true);
      return;
    case ConnectionState::setup:
    case ConnectionState::preparing:
      return;
  }
}

void PacketTunnelSession::receive_next(const AttemptPtr& attempt) {
  std::weak_ptr<PacketTunnelSession> weak_session = weak_from_this();
  std::weak_ptr<Attempt> weak_attempt = attempt;
  // One receive outstanding; it completes with every datagram waiting, each
  // handled in turn as a receive of its own would be.
  attempt->connection->receive_messages(
      [weak_session, weak_attempt](std::vector<platform::UdpConnection::Received> received) {
        auto session = weak_session.lock();
        auto a = weak_attempt.lock();
        if (!session) return;
        bool more = true;
        session->holding_tun_ = true;
        for (auto& r : received) {
          if (!session->is_live(a) || !session->message_received(a, r.content, std::move(r.error))) {
            more = false;
            break;
          }
        }
        session->holding_tun_ = false;
        if (!session->flush_tun_packets() && session->is_live(a)) {
          session->fail(a, make_tunnel_error(TunnelErrorCode::internal), true, true);
          more = false;
        }
        // The plane copied what it was pushed: the buffers go back to the
        // pool together, for the connection's next reads.
        give_back(received);
        if (more && session->is_live(a)) session->receive_next(a);
      });
}

bool PacketTunnelSession::message_received(const AttemptPtr& attempt, const std::optional<platform::Bytes>& content,
                                           std::optional<platform::Error> error) {
  if (check_deadline(attempt)) return false;
  if (error) {
    tunnel_logger().error("udp_receive_failed");
    fail(attempt, make_tunnel_error(TunnelErrorCode::line_interrupted), true, true);
    return false;
  }
  bool tick_ok = true;
  if (content) {
    attempt->unanswered_since_ns.reset();  // the server spoke
    auto bridge = attempt->plane;
    tick_ok = push_datagram(*bridge, *content);
  }
  pump(attempt, tick_ok);
  return attempt->plane != nullptr;
}

bool PacketTunnelSession::push_datagram(KelmPacketBridge& bridge, const platform::Bytes& datagram) {
  // The clock is set before every push, so the plane handles the datagram at the current time; if
  // that is refused, the datagram is not pushed.
  if (bridge.plane().set_clock(now_ms()) != 0) return false;
  return bridge.plane().push(datagram.data(), datagram.size()) == 0;
}

void PacketTunnelSession::pump(const AttemptPtr& attempt, bool tick_ok) {
  // Held for the whole pump: a close on the way destroys the plane only after.
  auto bridge = attempt->plane;
  if (!bridge) return;
  if (check_deadline(attempt)) return;

  switch (bridge->plane().status()) {
    case TVX_PLANE_PENDING:
      if (attempt->phase != Phase::waiting) {
        fail(attempt, make_tunnel_error(TunnelErrorCode::internal), true, true);
        return;
      }
      break;
    case TVX_PLANE_READY:
      break;
    case TVX_PLANE_REJECTED:
      // The account may not use this line: no other server is tried.
      fail(attempt, make_tunnel_error(TunnelErrorCode::login_rejected), true, false);
      return;
    case TVX_PLANE_ENDED:
      tunnel_logger().error("protocol_session_ended");
      fail(attempt, make_tunnel_error(TunnelErrorCode::line_interrupted), true, true);
      return;
    case TVX_PLANE_TIMED_OUT:
      fail(attempt, make_tunnel_error(TunnelErrorCode::timed_out), true, true);
      return;
    default:
      fail(attempt, make_tunnel_error(TunnelErrorCode::internal), true, true);
      return;
  }

  if (!tick_ok) {
    fail(attempt, make_tunnel_error(TunnelErrorCode::internal), true, true);
    return;
  }

  std::vector<platform::Bytes> datagrams;
  const auto drained = bridge->drain_datagrams(datagrams);
  if (!datagrams.empty()) send_datagrams(attempt, datagrams);
  if (drained == KelmPacketBridge::Drain::invalid_packet) {
    fail(attempt, make_tunnel_error(TunnelErrorCode::internal), true, true);
    return;
  }

  if (attempt->phase == Phase::waiting && bridge->plane().status() == TVX_PLANE_READY) {
    qauth_succeeded(attempt);
  } else if (attempt->phase == Phase::running && !deliver_tun_packets(*bridge)) {
    fail(attempt, make_tunnel_error(TunnelErrorCode::internal), true, true);
  }
}

void PacketTunnelSession::send_datagrams(const AttemptPtr& attempt, std::vector<platform::Bytes>& datagrams) {
  if (!attempt->unanswered_since_ns) attempt->unanswered_since_ns = now_ns();
  // One hand-over for the pump's datagrams, with one completion, on the
  // last: the connection keeps the first error of those before it for that
  // one, so every error still reaches send_completed.
  std::weak_ptr<PacketTunnelSession> weak_session = weak_from_this();
  std::weak_ptr<Attempt> weak_attempt = attempt;
  attempt->connection->send_batch(datagrams, [weak_session, weak_attempt](std::optional<platform::Error> error) {
    auto session = weak_session.lock();
    auto a = weak_attempt.lock();
    if (session && session->is_live(a)) session->send_completed(a, std::move(error));
  });
}

void PacketTunnelSession::send_completed(const AttemptPtr& attempt, std::optional<platform::Error> error) {
  // No error means the send went through, and nothing is left to do.
  if (!error) return;
  tunnel_logger().error("udp_send_failed");
  fail(attempt, make_tunnel_error(TunnelErrorCode::line_interrupted), true, true);
}

bool PacketTunnelSession::deliver_tun_packets(KelmPacketBridge& bridge) {
  std::vector<platform::Bytes> packets;
  if (bridge.take_tun_packets(packets) == KelmPacketBridge::Drain::invalid_packet) return false;
  if (packets.empty()) return true;
  if (!holding_tun_) return write_to_device(std::move(packets));
  if (held_tun_.empty()) {
    held_tun_.swap(packets);
  } else {
    for (auto& p : packets) held_tun_.push_back(std::move(p));
  }
  return true;
}

bool PacketTunnelSession::flush_tun_packets() {
  if (held_tun_.empty()) return true;
  std::vector<platform::Bytes> packets;
  packets.swap(held_tun_);
  return write_to_device(std::move(packets));
}

bool PacketTunnelSession::write_to_device(std::vector<platform::Bytes>&& packets) {
  // Every entry is the same number: one list kept, not one per write.
  thread_local std::vector<int> protocols;
  protocols.assign(packets.size(), kIpv4Protocol);
  return operations_.write_packets(std::move(packets), protocols);
}

void PacketTunnelSession::read_packets() {
  std::weak_ptr<PacketTunnelSession> weak_session = weak_from_this();
  // Runs on a thread of the packet flow; the packets hop onto the queue, or,
  // when it has nothing to do, are handled right there as its task.
  operations_.read_packets([queue = queue_, weak_session](std::vector<platform::Bytes> packets, std::vector<int>) {
    queue->run_or_async([weak_session, packets = std::move(packets)]() mutable {
      if (auto session = weak_session.lock()) session->handle_tun_packets(std::move(packets));
    });
  });
}

void PacketTunnelSession::handle_tun_packets(std::vector<platform::Bytes> packets) {
  reading_ = false;
  AttemptPtr attempt = current_;
  // Between attempts the packets are dropped; the next running attempt reads again.
  if (!attempt || attempt->phase != Phase::running || !attempt->plane) {
    platform::packet_buffers().give(packets);
    return;
  }
  auto bridge = attempt->plane;
  for (const auto& packet : packets) {
    if (bridge->plane().tun_send(packet.data(), packet.size()) != 0) {
      fail(attempt, make_tunnel_error(TunnelErrorCode::internal), true, true);
      return;
    }
  }
  // The plane copied them: the buffers go back for the reader's next ones.
  platform::packet_buffers().give(packets);
  pump(attempt, true);
  if (attempt->phase != Phase::running) return;
  reading_ = true;
  if (attempt->connection->queued_sends() < kSendBacklog) {
    read_packets();
    return;
  }
  // More waits to go than the uplink takes: the device's next packets stay
  // in the kernel, whose queue drops what it cannot hold, instead of piling
  // up here. Reading goes on once the backlog is down.
  std::weak_ptr<PacketTunnelSession> weak_session = weak_from_this();
  attempt->connection->when_sends_below(kSendResume, [weak_session] {
    if (auto session = weak_session.lock()) session->read_packets();
  });
}

void PacketTunnelSession::wake() {
  AttemptPtr attempt = current_;
  if (!attempt || attempt->phase != Phase::running || !attempt->plane) return;
  auto bridge = attempt->plane;
  // The result isn't used; the pump below reads the status and acts on what the check changed.
  bridge->plane().check_peer();
  // A failed tick is passed on, so the status is again looked at before the failure is called
  // internal.
  const bool tick_ok = bridge->plane().tick(now_ms()) == 0;
  pump(attempt, tick_ok);
}

}  // namespace tvx::tunnel
