// One connection attempt of the session: shared by the session's parts only.
#pragma once

#include "session.h"

namespace tvx::tunnel {

struct PacketTunnelSession::Attempt {
  std::shared_ptr<platform::UdpConnection> connection;
  platform::TunnelNetworkSettings settings;
  std::shared_ptr<platform::Scheduled> timer;
  std::uint64_t deadline_ns = 0;
  Phase phase = Phase::waiting;
  bool ready = false;  // the connection was ready once
  std::shared_ptr<KelmPacketBridge> plane;  // null once closed
  StartCompletion start_completion;  // empty for a re-login
  std::vector<StopCompletion> stop_completions;
  // A stop reached this attempt; stays set after the watchdog has answered it.
  bool stop_requested = false;
  bool login_again = false;
  // When the oldest datagram sent since the server was last heard went out;
  // empty while nothing sent is waiting for the server to speak.
  std::optional<std::uint64_t> unanswered_since_ns;

  Attempt() = default;
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt();

  // Ends the attempt's I/O; the plane goes when the last user lets go of it.
  void close();
  void run_stop_completions();
  StartCompletion take_start() {
    StartCompletion c = std::move(start_completion);
    start_completion = nullptr;
    return c;
  }
};

}  // namespace tvx::tunnel
