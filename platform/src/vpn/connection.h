// A profile's connection: the app's end of the control socket of that
// profile's tunnel process.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/queue.h"
#include "platform/vpn.h"
#include "platform/vpn_system.h"
#include "vpn/control.h"
#include "vpn/profile_store.h"

namespace tvx::platform::vpn {

// What the store holds for one profile, shared by its manager and connection.
struct StoredProfile {
  std::mutex mu;
  bool stored = false;
  ProfileRecord record;
};

class Link;

class Connection : public VpnConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<StoredProfile> profile, VpnLayout layout, std::shared_ptr<Queue> main_queue,
             std::shared_ptr<Queue> worker);
  ~Connection() override;

  VpnStatus status() const override;
  std::optional<std::int64_t> connected_date_ms() const override;
  std::optional<Error> start_tunnel(const json::Value& options) override;
  void stop_tunnel() override;
  void fetch_last_disconnect_error(ErrorHandler handler) override;
  std::shared_ptr<void> observe_status(StatusObserver observer) override;

  // On the worker: joins a tunnel that is already running and learns its
  // status (posted to the main queue). False when no tunnel answers.
  bool attach();
  // On the main queue: the profile was stored, so a stopped connection is
  // disconnected rather than invalid.
  void profile_stored();

 private:
  friend class Link;
  std::string profile_id() const;
  // Main queue: a report from the tunnel, or the end of its link.
  void apply(const std::shared_ptr<Link>& link, const TunnelReport& report);
  void link_closed(const std::shared_ptr<Link>& link);
  void set_status(VpnStatus status, std::optional<std::int64_t> since, std::optional<Error> error);
  void notify();
  // Worker helpers.
  std::shared_ptr<Link> open_link(bool read_first_report);
  void launch(SecretText options, ProviderProtocol protocol, std::string executable);
  void start_failed(const std::string& why);

  std::shared_ptr<StoredProfile> profile_;
  VpnLayout layout_;
  std::shared_ptr<Queue> main_queue_;
  std::shared_ptr<Queue> worker_;

  mutable std::mutex mu_;
  VpnStatus status_ = VpnStatus::invalid;
  std::optional<std::int64_t> connected_date_ms_;
  std::optional<Error> last_error_;
  bool last_error_known_ = false;
  std::shared_ptr<Link> link_;
  std::map<std::uint64_t, StatusObserver> observers_;
  std::uint64_t next_observer_ = 0;
};

}  // namespace tvx::platform::vpn
