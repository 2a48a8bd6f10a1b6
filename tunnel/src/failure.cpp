// How attempts end: failures, the next server or a re-login, and the stop.
#include <algorithm>
#include <string>

#include "session.h"
#include "session_attempt.h"
#include "tunnel_log.h"

namespace tvx::tunnel {

// An attempt that goes away unfinished still answers everyone: closing comes first, then an open
// start gets cancelled, then waiting stops run. After a normal finish each of these steps finds
// nothing left to do.
PacketTunnelSession::Attempt::~Attempt() {
  close();
  if (auto start = take_start()) start(make_tunnel_error(TunnelErrorCode::cancelled));
  run_stop_completions();
}

// A null plane marks a closed attempt, so repeated calls return at once. The state handler goes
// before the cancel; otherwise the cancel could come back as a cancelled state and be taken for a
// lost line.
void PacketTunnelSession::Attempt::close() {
  if (!plane) return;
  if (timer) timer->cancel();
  connection->set_state_handler(nullptr);
  connection->cancel();
  plane.reset();
}

// Both finish and the watchdog call this. The list is moved out before the first completion runs,
// so the later caller finds it empty and no stop is answered twice.
void PacketTunnelSession::Attempt::run_stop_completions() {
  auto completions = std::move(stop_completions);
  stop_completions.clear();
  for (auto& c : completions) c();
}

void PacketTunnelSession::fail(const AttemptPtr& attempt, platform::Error error, bool cancel, bool retry) {
  // The first failure decides the outcome; later ones for an attempt already ending are ignored.
  if (attempt->phase == Phase::stopping || attempt->phase == Phase::clearing) return;
  const Phase old_phase = attempt->phase;
  // Read before take_start below can empty it, because the last line still needs to know who was
  // waiting.
  const bool start_pending = static_cast<bool>(attempt->start_completion);
  attempt->phase = Phase::stopping;
  attempt->close();

  // The start was answered earlier, so the tunnel stays up in the system's eyes and reconnects,
  // marked as reasserting.
  if (retry && !start_pending) {
    attempt->login_again = true;
    tunnel_logger().error("tunnel_login_again code=" + std::to_string(error.code));
    operations_.set_reasserting(true);
  } else if (retry && old_phase == Phase::waiting && now_ns() < start_deadline_ns_) {
    // The start travels on to the next attempt.
    attempt->login_again = true;
  } else if (auto start = attempt->take_start()) {
    start(error);
  }

  switch (old_phase) {
    case Phase::waiting:
      finish(attempt);
      break;
    case Phase::installing:
      break;  // the settings completion carries on
    case Phase::running:
      // Installed settings must be cleared first; finish follows from network_settings_cleared,
      // and the attempt stays current until then.
      attempt->phase = Phase::clearing;
      request_settings(attempt, std::nullopt);
      break;
    case Phase::stopping:
    case Phase::clearing:
      break;
  }

  // A pending start has received the error or travels on, so the host is told only when neither it
  // nor a new login takes over.
  if (!start_pending && cancel && !attempt->login_again) operations_.cancel_tunnel(error);
}

void PacketTunnelSession::finish(const AttemptPtr& attempt) {
  if (current_ == attempt) current_.reset();
  // Not after a stop, even one the watchdog has already answered.
  if (attempt->login_again && !attempt->stop_requested) {
    server_ += 1;
    pending_start_ = attempt->take_start();
    std::chrono::nanoseconds delay = kRetryDelays[0];
    // A travelling start always waits the first delay and isn't counted. Later logins climb the
    // table and stay on its last entry: with three delays, counts 0, 1, 2, 3 pick entries 0, 1, 2,
    // 2.
    if (!pending_start_) {
      delay = kRetryDelays[std::min<std::size_t>(failed_logins_, std::size(kRetryDelays) - 1)];
      failed_logins_ += 1;
    }
    std::weak_ptr<PacketTunnelSession> weak_session = weak_from_this();
    pending_login_ = queue_->after(delay, [weak_session] {
      if (auto session = weak_session.lock()) session->retry_attempt();
    });
    return;
  }
  if (auto start = attempt->take_start()) start(make_tunnel_error(TunnelErrorCode::cancelled));
  attempt->run_stop_completions();
}

void PacketTunnelSession::retry_attempt() {
  // The members are emptied before the new attempt begins, so a stop from then on doesn't find the
  // old start or timer.
  StartCompletion start = std::move(pending_start_);
  pending_start_ = nullptr;
  pending_login_.reset();
  begin_attempt(std::move(start));
}

void PacketTunnelSession::network_settings_cleared(const AttemptPtr& attempt, std::optional<platform::Error> error) {
  // An answer for an attempt that is no longer current is dropped. An error still finishes the
  // attempt, only without the notice.
  if (attempt != current_) return;
  if (!error) tunnel_logger().notice("network_settings_cleared");
  finish(attempt);
}

void PacketTunnelSession::stop(StopCompletion completion) {
  // Between attempts there is only a timer and perhaps a carried start; both must go, or the retry
  // would begin after the stop.
  if (pending_login_) {
    pending_login_->cancel();
    pending_login_.reset();
  }
  if (pending_start_) {
    StartCompletion start = std::move(pending_start_);
    pending_start_ = nullptr;
    start(make_tunnel_error(TunnelErrorCode::cancelled));
  }
  AttemptPtr attempt = current_;
  if (!attempt) {
    completion();
    return;
  }
  attempt->stop_completions.push_back(std::move(completion));
  // Set before finish can run, since it overrides login_again, also for an attempt that was
  // already failing when the stop came.
  attempt->stop_requested = true;
  if (attempt->phase != Phase::stopping && attempt->phase != Phase::clearing) {
    const Phase old_phase = attempt->phase;
    attempt->phase = Phase::stopping;
    attempt->close();
    if (auto start = attempt->take_start()) start(make_tunnel_error(TunnelErrorCode::cancelled));
    if (old_phase == Phase::waiting) {
      finish(attempt);
    } else if (old_phase == Phase::running) {
      attempt->phase = Phase::clearing;
      request_settings(attempt, std::nullopt);
    }
  }
  // Still current means a settings call is outstanding, from installing or clearing. A waiting
  // attempt was finished above and needs no watchdog.
  if (current_ == attempt) {
    // The stop is answered within 2 s even when the system never answers the
    // settings call; the attempt stays current until it does.
    std::weak_ptr<Attempt> weak_attempt = attempt;
    queue_->after(kStopWatchdog, [weak_attempt] {
      if (auto a = weak_attempt.lock()) a->run_stop_completions();
    });
  }
}

}  // namespace tvx::tunnel
