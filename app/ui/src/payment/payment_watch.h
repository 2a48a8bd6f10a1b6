// The payment sheet's watch over one order: a check 3 seconds after the
// sheet shows and 3 seconds after each check ends, for 900 seconds of wall
// time; checks on demand; one check at a time. Runs on the main queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/core_client.h"
#include "common/json.h"
#include "platform/queue.h"

namespace tvx::ui {

class PaymentWatch : public std::enable_shared_from_this<PaymentWatch> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    std::string order_id;
    // AppModel::payment: the raw reply, on the main queue.
    std::function<void(json::Value request, app::CoreClient::ReplyHandler)> payment;
    // AppModel::refresh_status.
    std::function<void()> refresh_status;
    std::shared_ptr<platform::Queue> main;
    Clock wall_clock;  // the system clock when empty
    // After any change of paid, checking or note while the watch runs.
    std::function<void()> on_change;
  };

  static constexpr std::chrono::seconds kInterval{3};
  static constexpr std::chrono::seconds kLifetime{900};

  static std::shared_ptr<PaymentWatch> create(Options options);
  ~PaymentWatch();

  // Begins the automatic checks; once.
  void start();
  // A check asked for by the user or by the gateway's return; dropped while
  // another check runs or once paid.
  void check_now();
  // The sheet went away: no more automatic checks and no more changes. A
  // check in flight still refreshes the status when it finds the order paid.
  void stop();

  bool paid() const { return paid_; }
  bool checking() const { return checking_; }
  bool running() const { return !stopped_; }
  // A key of the "Corvane" table, or nothing ("等待付款…" is shown then).
  const std::optional<std::string>& note() const { return note_; }

 private:
  explicit PaymentWatch(Options options) : o_(std::move(options)) {}
  void check(bool manual, std::function<void()> done);
  void answered(bool manual, const json::Value& reply);
  void schedule_next();
  void expire_or_continue();
  std::chrono::system_clock::time_point now() const;
  void changed();

  Options o_;
  bool started_ = false;
  bool stopped_ = false;
  bool paid_ = false;
  bool checking_ = false;
  std::optional<std::string> note_;
  std::chrono::system_clock::time_point deadline_;
  std::shared_ptr<platform::Scheduled> timer_;
};

}  // namespace tvx::ui
