// The tunnel's state machine: a start loads its configuration and runs
// connection attempts, each one UDP connection and one data plane, through
// login, the network settings and packet flow, with retries, re-logins of a
// running tunnel and a stop. Everything runs on the session's serial queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "packet_bridge.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/network_settings.h"
#include "platform/queue.h"
#include "platform/udp_connection.h"
#include "runtime_config.h"
#include "tunnel_error.h"

namespace tvx::tunnel {

class PacketTunnelSession : public std::enable_shared_from_this<PacketTunnelSession> {
 public:
  using StartCompletion = std::function<void(std::optional<platform::Error>)>;
  using StopCompletion = std::function<void()>;
  using ConfigSource = std::function<std::optional<TunnelRuntimeConfig>()>;
  using SettingsCompletion = std::function<void(std::optional<platform::Error>)>;
  using ReadCompletion = std::function<void(std::vector<platform::Bytes> packets, std::vector<int> protocols)>;

  // The session's ways into its provider. The provider builds them holding
  // itself weakly, so the session never keeps it alive.
  struct Operations {
    // nullopt removes the settings; the completion may run on any thread.
    std::function<void(std::optional<platform::TunnelNetworkSettings>, SettingsCompletion)> set_network_settings;
    std::function<void(ReadCompletion)> read_packets;
    // The packets are the provider's to keep.
    std::function<bool(std::vector<platform::Bytes>&&, const std::vector<int>&)> write_packets;
    std::function<void(platform::Error)> cancel_tunnel;
    std::function<void(bool)> set_reasserting;
  };

  static constexpr std::chrono::nanoseconds kStartupTimeout = std::chrono::seconds(15);
  static constexpr std::chrono::nanoseconds kAttemptTimeout = std::chrono::seconds(4);
  static constexpr std::chrono::nanoseconds kRetryDelays[] = {
      std::chrono::milliseconds(200), std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
      std::chrono::seconds(8)};
  static constexpr std::chrono::nanoseconds kStopWatchdog = std::chrono::seconds(2);
  static constexpr std::chrono::nanoseconds kTickInterval = std::chrono::milliseconds(50);
  static constexpr std::chrono::nanoseconds kTickLeeway = std::chrono::milliseconds(10);
  // A running tunnel whose server has said nothing for this long while it was
  // sending asks the plane for a keep-alive at once, as a wake does, so a lost
  // session is found by the plane's own rules instead of at the next keep-alive.
  static constexpr std::chrono::nanoseconds kSilenceLimit = std::chrono::seconds(5);
  // Protocol number of every packet written to the interface (IPv4).
  static constexpr int kIpv4Protocol = 2;
  // Datagrams waiting in the connection past which the device is not read,
  // and below which reading goes on: a few milliseconds of a fast uplink.
  static constexpr std::size_t kSendBacklog = 4096;
  static constexpr std::size_t kSendResume = 1024;

  static std::shared_ptr<PacketTunnelSession> create(std::shared_ptr<platform::Queue> queue,
                                                     platform::UdpConnector connector, Operations operations,
                                                     PlaneFactory planes = real_plane_factory());
  ~PacketTunnelSession();
  PacketTunnelSession(const PacketTunnelSession&) = delete;
  PacketTunnelSession& operator=(const PacketTunnelSession&) = delete;

  const std::shared_ptr<platform::Queue>& queue() const { return queue_; }

  // All three are called on the queue.
  void start(const ConfigSource& config_source, StartCompletion completion);
  void stop(StopCompletion completion);
  void wake();

 private:
  enum class Phase { waiting, installing, running, stopping, clearing };
  struct Attempt;
  using AttemptPtr = std::shared_ptr<Attempt>;

  PacketTunnelSession(std::shared_ptr<platform::Queue> queue, platform::UdpConnector connector, Operations operations,
                      PlaneFactory planes);

  std::uint64_t now_ns() const { return queue_->now_ns(); }
  std::uint64_t now_ms() const { return queue_->now_ns() / 1'000'000; }

  // Attempts, deadlines and the move to running.
  void begin_attempt(StartCompletion completion);
  void timer_fired(const AttemptPtr& attempt);
  // Running, the server silent past kSilenceLimit while we sent: check the peer.
  void check_silence(const AttemptPtr& attempt);
  bool check_deadline(const AttemptPtr& attempt);
  void qauth_succeeded(const AttemptPtr& attempt);
  void network_settings_applied(const AttemptPtr& attempt, std::optional<platform::Error> error);
  // Hands `settings` (or their removal) to the provider; the completion comes
  // back on the queue for `attempt`.
  void request_settings(const AttemptPtr& attempt, std::optional<platform::TunnelNetworkSettings> settings);

  // The data path.
  void connection_state_changed(const AttemptPtr& attempt, platform::ConnectionState state);
  void receive_next(const AttemptPtr& attempt);
  // False when receiving ends here (the attempt failed or lost its plane).
  bool message_received(const AttemptPtr& attempt, const std::optional<platform::Bytes>& content,
                        std::optional<platform::Error> error);
  bool push_datagram(KelmPacketBridge& bridge, const platform::Bytes& datagram);
  void pump(const AttemptPtr& attempt, bool tick_ok);
  void send_datagrams(const AttemptPtr& attempt, std::vector<platform::Bytes>& datagrams);
  void send_completed(const AttemptPtr& attempt, std::optional<platform::Error> error);
  bool deliver_tun_packets(KelmPacketBridge& bridge);
  // Writes what the pumps of one receive batch took from the plane.
  bool flush_tun_packets();
  bool write_to_device(std::vector<platform::Bytes>&& packets);
  void read_packets();
  void handle_tun_packets(std::vector<platform::Bytes> packets);
  // The attempt is current and still has its plane: its callbacks may act.
  bool is_live(const AttemptPtr& attempt) const;

  // Failures, retries and the stop.
  void fail(const AttemptPtr& attempt, platform::Error error, bool cancel, bool retry);
  void finish(const AttemptPtr& attempt);
  void retry_attempt();
  void network_settings_cleared(const AttemptPtr& attempt, std::optional<platform::Error> error);

  const std::shared_ptr<platform::Queue> queue_;
  const platform::UdpConnector connector_;
  const Operations operations_;
  const PlaneFactory planes_;

  AttemptPtr current_;
  std::optional<TunnelRuntimeConfig> config_;
  std::size_t server_ = 0;
  std::uint64_t start_deadline_ns_;
  std::size_t failed_logins_ = 0;
  std::shared_ptr<platform::Scheduled> pending_login_;
  StartCompletion pending_start_;
  bool reading_ = false;
  // While a receive batch is handled its pumps' packets wait here and reach
  // the device together, in order: one hand-over per batch.
  bool holding_tun_ = false;
  std::vector<platform::Bytes> held_tun_;
};

}  // namespace tvx::tunnel
