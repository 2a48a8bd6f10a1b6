/*
 * Runs the host's VPN profile through a chain of asynchronous steps: a start checks its
 * configuration, loads the stored profiles, saves one, loads it back, asks for the login and
 * launches the tunnel. Every start and stop takes a new number in activation_request_, and each
 * later step of a start compares its own number first, so a newer request ends an older one.
 * Results go to the request's completion or to the handler from set_handler, both through the main
 * queue. Events carry rising numbers from next_seq, which takes lock_ itself and is therefore
 * called without the lock held.
 */
#include "system/system_tunnel_controller.h"

#include <utility>

#include "common/json.h"
#include "common/text.h"

namespace tvx::app {

namespace {

using platform::VpnStatus;

// Returns nullptr for a code without a text of its own, which makes user_message use its caller's
// fallback: 1004 gives the timeout text, 1007 gives nullptr.
const char* tunnel_error_text(long code) {
  switch (code) {
    case 1003: return "当前账号暂时无法使用这条线路。请重新登录或更换线路。";
    case 1004: return "启动加速超时。请重试或更换线路。";
    case 1005: return "已取消启动加速。";
    case 1006: return "当前线路连接中断。请重试或更换线路。";
    default: return nullptr;
  }
}

// The two states in which a start may write a profile and in which a start under way counts as
// fallen back. Every other status, disconnecting included, counts as busy.
bool is_idle(VpnStatus s) { return s == VpnStatus::invalid || s == VpnStatus::disconnected; }

}  // namespace

// Puts the object under a shared_ptr from the beginning. The callbacks are built from
// weak_from_this(), which is empty for an object no shared_ptr owns, and they would then do
// nothing.
std::shared_ptr<SystemTunnelController> SystemTunnelController::create(
    std::shared_ptr<platform::VpnPreferences> preferences, std::shared_ptr<ExtensionActivating> activator,
    std::shared_ptr<platform::Queue> main_queue, std::optional<std::string> extension_bundle_identifier) {
  return std::shared_ptr<SystemTunnelController>(new SystemTunnelController(
      std::move(preferences), std::move(activator), std::move(main_queue), std::move(extension_bundle_identifier)));
}

SystemTunnelController::SystemTunnelController(std::shared_ptr<platform::VpnPreferences> preferences,
                                               std::shared_ptr<ExtensionActivating> activator,
                                               std::shared_ptr<platform::Queue> main_queue,
                                               std::optional<std::string> extension_bundle_identifier)
    : preferences_(std::move(preferences)),
      activator_(std::move(activator)),
      main_queue_(std::move(main_queue)),
      bundle_id_(std::move(extension_bundle_identifier)),
      log_(platform::kLogSubsystem, platform::kLogTunnelAcceptance) {}

SystemTunnelController::~SystemTunnelController() = default;

// Replaces the receiver of emit's events; an empty handler turns emit off. An event already queued
// holds its own copy of the old handler, so that one can still be called after this returns.
void SystemTunnelController::set_handler(EventHandler handler) {
  EventHandler previous;
  {
    std::lock_guard g(lock_);
    previous = std::exchange(handler_, std::move(handler));
  }
  // The old handler is released outside the lock: it may own whatever it captured.
}

// --- events -----------------------------------------------------------------

long SystemTunnelController::next_seq() {
  // Increment and read are one step under the lock, so two threads cannot get the same number.
  std::lock_guard g(lock_);
  return ++seq_;
}

void SystemTunnelController::emit(TunnelEvent event) {
  EventHandler handler;
  {
    std::lock_guard g(lock_);
    // Copied here and called later without the lock, so the handler may itself call set_handler,
    // start or stop.
    handler = handler_;
  }
  // Without a handler the event is dropped, not kept for one set later.
  if (!handler) return;
  main_queue_->async([handler = std::move(handler), event = std::move(event)] { handler(event); });
}

// Answers a single request, by way of the queue and not by a direct call, so a completion does not
// run inside the step that answers it. An empty completion is allowed; the number its event took
// is then a gap in the sequence.
void SystemTunnelController::deliver(TunnelEvent event, const EventHandler& completion) {
  if (!completion) return;
  main_queue_->async([completion, event = std::move(event)] { completion(event); });
}

// More than a query: when it returns false it has already answered the completion as cancelled, so
// the caller just returns. If a start holds 1 and a stop then takes 2, the start's next step finds
// 2 and is cancelled here.
bool SystemTunnelController::is_current_activation(std::uint64_t id, const EventHandler& completion) {
  {
    // This scope ends before next_seq below, which takes the same lock.
    std::lock_guard g(lock_);
    if (activation_request_ == id) return true;
  }
  deliver(TunnelEvent::failure(kCancelledText, next_seq()), completion);
  return false;
}

// A missing connection reads as disconnected, so stop and refresh have a state to report even when
// no profile is ours.
TunnelEvent SystemTunnelController::status_event(platform::VpnConnection* connection, long seq) {
  if (!connection) return TunnelEvent::status(static_cast<long>(VpnStatus::disconnected), std::nullopt, seq);
  // Read once, so that the reported code and the choice to add a connected time rest on the same
  // reading even if the connection changes meanwhile.
  const VpnStatus status = connection->status();
  std::optional<std::int64_t> since;
  if (status == VpnStatus::connected) since = connection->connected_date_ms();
  return TunnelEvent::status(static_cast<long>(status), since, seq);
}

// Logs the raw domain and code and returns what the user may read. The codes have texts only
// within kTunnelErrorDomain: 1006 from there gives the interruption text, 1006 from another domain
// gives the fallback.
std::string SystemTunnelController::user_message(const platform::Error& error, const std::string& fallback) const {
  log_.error("vpn_error domain=" + error.domain + " code=" + std::to_string(error.code));
  if (error.domain == kTunnelErrorDomain) {
    if (const char* text = tunnel_error_text(error.code)) return text;
  }
  return fallback;
}

// --- profiles ---------------------------------------------------------------

bool SystemTunnelController::is_own_manager(const platform::TunnelProviderManager& manager) const {
  // With no identifier to compare, no profile counts as ours, so none is adopted or stopped.
  if (!bundle_id_) return false;
  auto protocol = manager.protocol_configuration();
  // stop and refresh run without start's check of the identifier. If bundle_id_ were empty, a
  // profile naming no provider would otherwise match it.
  if (!protocol || protocol->provider_bundle_identifier.empty()) return false;
  if (protocol->provider_bundle_identifier != *bundle_id_) return false;
  // A profile marked for keychain verification belongs to that check, not to us.
  if (protocol->provider_configuration && protocol->provider_configuration->is_object()) {
    // Only a mark that is found and true excludes the profile; a null result counts as unmarked.
    const bool* marked = json::get_bool(*protocol->provider_configuration, "keychainVerification");
    if (marked && *marked) return false;
  }
  return true;
}

// Returns the first own profile that is busy, else the first own one, else null. With A
// disconnected and B connecting the result is B, so a start follows the running tunnel and does
// not write to A.
SystemTunnelController::ManagerPtr SystemTunnelController::preferred_manager(const Managers& managers) const {
  ManagerPtr first_own;
  for (const auto& m : managers) {
    if (!m || !is_own_manager(*m)) continue;
    if (!first_own) first_own = m;
    auto c = m->connection();
    if (c && !is_idle(c->status())) return m;
  }
  return first_own;
}

// Moves the single status observation to this connection; null leaves none. The lock is given up
// before observe_status is called and taken again to store the token.
void SystemTunnelController::observe(ConnectionPtr connection) {
  std::shared_ptr<void> previous;
  {
    std::lock_guard g(lock_);
    previous = std::move(observer_);
    // Removing the old observation is the one call made under the lock, so no
    // notification of the old connection slips in after this point.
    previous.reset();
  }
  if (!connection) return;
  // The callback holds the controller weakly, since a shared pointer could keep it alive through
  // its own observer_.
  std::weak_ptr<SystemTunnelController> weak = weak_from_this();
  auto token = connection->observe_status([weak](platform::VpnConnection& c) {
    if (auto self = weak.lock()) self->status_did_change(c);
  });
  std::lock_guard g(lock_);
  observer_ = std::move(token);
}

// --- start ------------------------------------------------------------------

void SystemTunnelController::fail_start(const std::string& reason, const std::string& text,
                                        const EventHandler& completion) {
  // The log gets the short reason and the completion gets the user's text, so either can change
  // without the other.
  log_.error("vpn_start_blocked reason=" + reason);
  deliver(TunnelEvent::failure(text, next_seq()), completion);
}

// Checks the request, then goes on to the profiles or first to the activation of the extension.
// The first check that fails answers the completion and ends the start. The request is shared
// because the callbacks of all later steps need it after this call has returned.
void SystemTunnelController::start(json::Value provider_configuration, LoginProvider login_provider,
                                   EventHandler completion) {
  std::uint64_t id;
  {
    std::lock_guard g(lock_);
    // Taken before the checks, so even a start that they refuse supersedes one still under way.
    id = activation_request_ = ++last_activation_id_;
  }
  auto request = std::make_shared<StartRequest>(
      StartRequest{std::move(provider_configuration), std::move(login_provider), std::move(completion)});
  const json::Value& config = request->configuration;

  if (!bundle_id_ || bundle_id_->empty()) {
    fail_start("missing_extension_identifier", kMissingIdentifierText, request->completion);
    return;
  }
  // The configuration is written into the saved profile, so it has to say outright that it holds
  // no secrets. A missing flag is refused just as true is; the login travels separately, in
  // launch.
  const bool* secrets = config.is_object() ? json::get_bool(config, "secretsIncluded") : nullptr;
  if (!secrets || *secrets) {
    fail_start("unsafe_configuration", kStartFallbackText, request->completion);
    return;
  }
  const std::string* host = json::get_string(config, "serverHost");
  const std::string* uid_text = json::get_string(config, "uid");
  // Zero stands for a missing uid, one that does not parse and a literal 0, so the one test below
  // refuses all three.
  std::uint64_t uid = 0;
  if (uid_text) {
    auto parsed = text::parse_u64(*uid_text);
    if (parsed) uid = *parsed;
  }
  if (!host || host->empty() || uid == 0) {
    fail_start("missing_account_or_server", kAccountOrServerText, request->completion);
    return;
  }

  std::weak_ptr<SystemTunnelController> weak = weak_from_this();
  if (activator_ && activator_->ready()) {
    // The callbacks hold the request firmly but the controller weakly: if the controller is gone
    // when one arrives, the chain ends there and the completion is not called.
    preferences_->load_all([weak, id, request, uid](std::optional<Managers> managers, std::optional<platform::Error> e) {
      if (auto self = weak.lock()) self->managers_loaded(id, request, uid, std::move(managers), std::move(e));
    });
    return;
  }
  if (!activator_) {
    deliver(TunnelEvent::failure(kStartFallbackText, next_seq()), request->completion);
    return;
  }
  activator_->activate(*bundle_id_, [weak, id, request](const std::optional<std::string>& message) {
    if (auto self = weak.lock()) self->activation_finished(id, request, message);
  });
}

// A missing message means the activation succeeded; a present one goes to the user unchanged.
void SystemTunnelController::activation_finished(std::uint64_t id, std::shared_ptr<StartRequest> request,
                                                 const std::optional<std::string>& message) {
  if (!is_current_activation(id, request->completion)) return;
  if (!message) {
    // Now active: start over, which takes a new id and repeats the checks.
    start(request->configuration, request->login_provider, request->completion);
    return;
  }
  deliver(TunnelEvent::failure(*message, next_seq()), request->completion);
}

// Decides which profile the start uses: a busy own one is followed, an idle own one is rewritten,
// and a new one is made only when there is none, so repeated starts do not pile up profiles. An
// absent list counts as empty.
void SystemTunnelController::managers_loaded(std::uint64_t id, std::shared_ptr<StartRequest> request,
                                             std::uint64_t uid, std::optional<Managers> managers,
                                             std::optional<platform::Error> error) {
  if (!is_current_activation(id, request->completion)) return;
  if (error) {
    deliver(TunnelEvent::failure(user_message(*error, kStartFallbackText), next_seq()), request->completion);
    return;
  }
  ManagerPtr manager = preferred_manager(managers.value_or(Managers{}));
  if (!manager) manager = preferences_->make_manager();
  ConnectionPtr connection = manager->connection();
  if (connection && !is_idle(connection->status())) {
    // Already on its way or up: follow it, write nothing.
    observe(connection);
    deliver(status_event(connection.get(), next_seq()), request->completion);
    return;
  }

  const json::Value& config = request->configuration;
  platform::ProviderProtocol protocol;
  // Both this dereference and the next rest on start's checks, which let no request through
  // without an identifier and a serverHost text.
  protocol.provider_bundle_identifier = *bundle_id_;
  protocol.server_address = *json::get_string(config, "serverHost");
  protocol.provider_configuration = config;
  manager->set_protocol_configuration(std::move(protocol));
  manager->set_localized_description("Tolvex");
  manager->set_enabled(true);
  // On demand, the host could bring the tunnel up by itself, without the login that launch hands
  // over.
  manager->set_on_demand_enabled(false);

  std::weak_ptr<SystemTunnelController> weak = weak_from_this();
  // The manager travels along, so the reload and the launch act on the very object that was saved.
  preferences_->save(manager, [weak, id, request, uid, manager](std::optional<platform::Error> e) {
    if (auto self = weak.lock()) self->profile_saved(id, request, uid, manager, std::move(e));
  });
}

// Loads the profile back into the same manager, so that launch takes its connection after the
// host's stored state has been read and not from before the save.
void SystemTunnelController::profile_saved(std::uint64_t id, std::shared_ptr<StartRequest> request,
                                           std::uint64_t uid, ManagerPtr manager,
                                           std::optional<platform::Error> error) {
  if (!is_current_activation(id, request->completion)) return;
  if (error) {
    deliver(TunnelEvent::failure(user_message(*error, kStartFallbackText), next_seq()), request->completion);
    return;
  }
  std::weak_ptr<SystemTunnelController> weak = weak_from_this();
  preferences_->load(manager, [weak, id, request, uid, manager](std::optional<platform::Error> e) {
    if (auto self = weak.lock()) self->profile_reloaded(id, request, uid, manager, std::move(e));
  });
}

void SystemTunnelController::profile_reloaded(std::uint64_t id, std::shared_ptr<StartRequest> request,
                                              std::uint64_t uid, ManagerPtr manager,
                                              std::optional<platform::Error> error) {
  if (!is_current_activation(id, request->completion)) return;
  if (error) {
    deliver(TunnelEvent::failure(user_message(*error, kStartFallbackText), next_seq()), request->completion);
    return;
  }
  // launch is called even with no provider, because it answers the completion with kNoLoginText;
  // returning here would leave the caller waiting.
  if (!request->login_provider) {
    launch(id, request, manager, std::nullopt);
    return;
  }
  std::weak_ptr<SystemTunnelController> weak = weak_from_this();
  // The queue is captured by itself, so the hop to it does not need a live controller.
  auto main = main_queue_;
  request->login_provider(uid, [weak, id, request, manager, main](std::optional<json::Value> login) {
    // The launch always runs on the main queue, whichever thread answered.
    main->async([weak, id, request, manager, login = std::move(login)]() mutable {
      if (auto self = weak.lock()) self->launch(id, request, manager, std::move(login));
    });
  });
}

// Last step of a start. The number is compared once more because a stop or another start may have
// come while the login was being fetched.
void SystemTunnelController::launch(std::uint64_t id, std::shared_ptr<StartRequest> request, ManagerPtr manager,
                                    std::optional<json::Value> login) {
  if (!is_current_activation(id, request->completion)) return;
  // Anything but an object cannot carry the three login texts.
  if (!login || !login->is_object()) {
    deliver(TunnelEvent::failure(kNoLoginText, next_seq()), request->completion);
    return;
  }
  ConnectionPtr connection = manager->connection();
  if (!connection) {
    // This exit comes before the login moves into options, so the wipe further down would not
    // reach it.
    wipe(*login);
    deliver(TunnelEvent::failure(kStartFallbackText, next_seq()), request->completion);
    return;
  }
  // Observation and starting_connection_ are both set before start_tunnel. Set afterwards, a
  // tunnel that drops at once could go unnoticed or be reported without its error.
  observe(connection);
  {
    std::lock_guard g(lock_);
    starting_connection_ = connection;
  }
  // Moved and not copied: the wipe below reaches only options, so a copy left in login would keep
  // the token.
  json::Value options = std::move(*login);
  options["allowProtocolKeychain"] = true;
  std::optional<platform::Error> error = connection->start_tunnel(options);
  // The login's token went to the tunnel; no copy of it stays here.
  wipe(options);
  if (error) {
    {
      // This start is over. Left in place, the pointer would make a later drop of the same
      // connection look like this start falling back.
      std::lock_guard g(lock_);
      starting_connection_.reset();
    }
    deliver(TunnelEvent::failure(user_message(*error, kStartFallbackText), next_seq()), request->completion);
    return;
  }
  // No error means only that the start was accepted. The event holds the status of this moment;
  // being connected is told later through the observation.
  deliver(status_event(connection.get(), next_seq()), request->completion);
}

// --- stop and refresh -------------------------------------------------------

void SystemTunnelController::stop(std::function<void(const std::string& message)> completion) {
  std::uint64_t id;
  ConnectionPtr dropped;
  {
    std::lock_guard g(lock_);
    // A start under way sees this number at its next step and answers itself as cancelled.
    id = activation_request_ = ++last_activation_id_;
    // Once cleared, the disconnect this stop causes is reported as a plain status and not as a
    // failed start. dropped outlives the guard, so the connection is released outside the lock.
    dropped = std::move(starting_connection_);
  }
  std::weak_ptr<SystemTunnelController> weak = weak_from_this();
  preferences_->load_all([weak, id, completion = std::move(completion)](std::optional<Managers> managers,
                                                                         std::optional<platform::Error> e) {
    if (auto self = weak.lock()) self->stop_managers(id, completion, std::move(managers), std::move(e));
  });
}

// The completion is called only with an error's text. A stop that goes through is told by emit and
// by later notifications, and a superseded one answers nothing.
void SystemTunnelController::stop_managers(std::uint64_t id, std::function<void(const std::string&)> completion,
                                           std::optional<Managers> managers, std::optional<platform::Error> error) {
  {
    std::lock_guard g(lock_);
    if (activation_request_ != id) return;  // a later start or stop owns the outcome
  }
  if (error) {
    std::string message = user_message(*error, kStopFallbackText);
    if (completion) main_queue_->async([completion, message = std::move(message)] { completion(message); });
    return;
  }
  const Managers list = managers.value_or(Managers{});
  ManagerPtr preferred = preferred_manager(list);
  ConnectionPtr preferred_connection = preferred ? preferred->connection() : nullptr;
  // Observed before the tunnels are stopped, so the changes that follow from it are notified.
  observe(preferred_connection);
  // Every own profile is stopped, not just the preferred one, since more than one of them may be
  // busy.
  for (const auto& m : list) {
    if (!m || !is_own_manager(*m)) continue;
    if (auto c = m->connection()) c->stop_tunnel();
  }
  // The status right after the request, which need not be the final one.
  emit(status_event(preferred_connection.get(), next_seq()));
}

// Takes no activation number, so it neither cancels a start nor is cancelled by one. The answer
// goes to the handler, as a status or a failure, and the observation moves to the preferred
// connection.
void SystemTunnelController::refresh() {
  std::weak_ptr<SystemTunnelController> weak = weak_from_this();
  preferences_->load_all([weak](std::optional<Managers> managers, std::optional<platform::Error> error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) {
      self->emit(TunnelEvent::failure(self->user_message(*error, kRefreshFallbackText), self->next_seq()));
      return;
    }
    ManagerPtr preferred = self->preferred_manager(managers.value_or(Managers{}));
    ConnectionPtr connection = preferred ? preferred->connection() : nullptr;
    self->observe(connection);
    self->emit(status_event(connection.get(), self->next_seq()));
  });
}

// --- status notifications ---------------------------------------------------

void SystemTunnelController::status_did_change(platform::VpnConnection& connection) {
  // Taken on arrival, before the error is fetched below. If this change gets 8 and the next one 9,
  // a failure emitted after both still carries 8 and can be told to be the older.
  const long seq = next_seq();
  const VpnStatus status = connection.status();
  log_.notice("vpn_status=" + std::to_string(static_cast<long>(status)));
  TunnelEvent event = status_event(&connection, seq);

  if (is_idle(status) || status == VpnStatus::connected) {
    ConnectionPtr starting;
    {
      std::lock_guard g(lock_);
      // Compared by address, so another connection's change does not end this start. Moving the
      // pointer out clears it, and the error is fetched at most once for a start.
      if (starting_connection_.get() == &connection) starting = std::move(starting_connection_);
    }
    if (starting && status != VpnStatus::connected) {
      // The start fell back: the tunnel's own error, when it left one, says why.
      std::weak_ptr<SystemTunnelController> weak = weak_from_this();
      starting->fetch_last_disconnect_error([weak, event](std::optional<platform::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        if (!error) {
          self->emit(event);
          return;
        }
        self->emit(TunnelEvent::failure(self->user_message(*error, kStartFallbackText), event.seq));
      });
      return;
    }
  }
  emit(std::move(event));
}

}  // namespace tvx::app
