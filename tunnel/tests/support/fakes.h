// Doubles for the session's neighbours: UDP connections, data planes, the
// provider's operations and the log. All of them run on a ManualQueue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packet_bridge.h"
#include "platform/log_testing.h"
#include "platform/manual_queue.h"
#include "platform/udp_connection.h"
#include "runtime_config.h"
#include "session.h"
#include "tvx_plane.h"

namespace tvx::tunnel_test {

using platform::Bytes;
using platform::ConnectionState;
using platform::Error;

// A connection whose states and datagrams the test hands in. Callbacks the
// connection makes by itself (send results) are queued on its queue.
class FakeConnection : public platform::UdpConnection {
 public:
  FakeConnection(std::string host, std::uint16_t port) : host(std::move(host)), port(port) {}

  void set_state_handler(StateHandler handler) override { state_handler = std::move(handler); }
  void start(std::shared_ptr<platform::Queue> q) override;
  void receive_message(ReceiveHandler handler) override;
  void receive_messages(BatchReceiveHandler handler) override;
  void send(Bytes datagram, SendHandler handler) override;
  // As the system's: a handler waiting for the backlog to go runs then.
  void cancel() override {
    cancelled = true;
    if (drained && queue) queue->async(std::exchange(drained, nullptr));
  }
  std::optional<std::string> remote_address() const override { return remote; }
  std::size_t queued_sends() const override { return queued; }
  void when_sends_below(std::size_t count, std::function<void()> handler) override {
    drained_below = count;
    drained = std::move(handler);
  }

  // Test side.
  void set_state(ConnectionState state);
  // Completes the outstanding receive; false when none is outstanding.
  bool deliver(std::optional<Bytes> content, std::optional<Error> error = std::nullopt);
  // Completes the outstanding receive with several entries at once.
  bool deliver_batch(std::vector<Received> received);

  std::string host;
  std::uint16_t port;
  std::shared_ptr<platform::Queue> queue;
  StateHandler state_handler;
  std::optional<ReceiveHandler> receive_handler;
  std::optional<BatchReceiveHandler> batch_handler;
  int receives = 0;
  std::vector<Bytes> sent;
  std::optional<Error> send_error;  // every send completes with it
  std::optional<std::size_t> send_error_at;  // or only the send of this index in `sent`
  int send_handlers = 0;  // sends that asked for a completion
  std::size_t queued = 0;  // what queued_sends() answers
  std::function<void()> drained;  // the handler of the last when_sends_below
  std::size_t drained_below = 0;
  std::optional<Error> kept_error;  // of a send without a handler, for the next with one
  // The state the connection reports by itself once started (nullopt: none).
  std::optional<ConnectionState> state_on_start;
  bool started = false;
  bool cancelled = false;
  std::optional<std::string> remote;  // the address the host resolved to
};

class FakeConnector {
 public:
  platform::UdpConnector connector();
  std::shared_ptr<FakeConnection> last() const { return made.empty() ? nullptr : made.back(); }
  std::vector<std::shared_ptr<FakeConnection>> made;
  std::vector<std::uint64_t> made_at_ms;  // queue time of each connection
  std::optional<ConnectionState> state_on_start;
  std::shared_ptr<platform::Queue> clock;
};

// What a fake plane does, shared with the test that scripts it.
struct PlaneScript {
  std::int32_t status = TVX_PLANE_PENDING;
  std::int32_t set_clock_rc = 0, start_rc = 0, tick_rc = 0, push_rc = 0, tun_send_rc = 0;
  std::optional<std::int32_t> pull_rc, take_rc;  // forced answers of pull and take
  std::deque<Bytes> outgoing;  // datagrams to send
  std::deque<Bytes> incoming;  // IP packets for the interface
  std::vector<Bytes> pushed, tun_sent;
  // Status 4 once the clock passes start + this (like the plane's login deadline).
  std::optional<std::uint64_t> timeout_after_ms;
  // Status 1 when a datagram is pushed (the server answered the login).
  bool ready_on_push = false;
  // Each datagram pushed comes out as a packet for the interface.
  bool echo_pushed = false;
  std::uint64_t clock_ms = 0, started_at_ms = 0;
  int starts = 0, ticks = 0, check_peers = 0;
  bool destroyed = false;
};

class FakePlanes {
 public:
  tunnel::PlaneFactory factory();
  std::shared_ptr<PlaneScript> last() const { return made.empty() ? nullptr : made.back(); }
  std::vector<std::shared_ptr<PlaneScript>> made;
  std::vector<std::string> documents;
  bool refuse = false;  // the next planes cannot be created
  // Applied to every new plane's script.
  std::function<void(PlaneScript&)> prepare;
};

// The provider's side of the session, recorded.
class FakeOperations {
 public:
  struct SettingsCall {
    std::optional<platform::TunnelNetworkSettings> settings;
    tunnel::PacketTunnelSession::SettingsCompletion completion;
  };
  tunnel::PacketTunnelSession::Operations operations();

  // Completes settings call i (defaults: the oldest open one).
  bool complete_settings(std::optional<Error> error = std::nullopt);
  // Completes the outstanding packet read with these packets.
  bool complete_read(std::vector<Bytes> packets);
  int open_settings() const;

  std::deque<SettingsCall> settings_calls;  // open calls, oldest first
  std::vector<std::optional<platform::TunnelNetworkSettings>> settings_requested;
  std::vector<tunnel::PacketTunnelSession::ReadCompletion> reads;  // open reads
  int read_calls = 0;
  std::vector<std::vector<Bytes>> writes;
  std::vector<std::vector<int>> write_protocols;
  bool write_result = true;
  std::vector<Error> cancels;
  std::vector<bool> reasserting;
  // Settings calls complete at once (on the caller's thread) with no error.
  bool auto_complete_settings = false;
};

// Captures the log while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> messages() const;
  std::vector<platform::LogEntry> entries;

 private:
  platform::LogSink previous_;
};

// A minimal valid configuration for the session with these servers.
tunnel::TunnelRuntimeConfig session_config(std::vector<tunnel::TunnelServer> servers);

}  // namespace tvx::tunnel_test
