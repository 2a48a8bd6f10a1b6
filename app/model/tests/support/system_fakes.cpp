#include "support/system_fakes.h"

#include <algorithm>
#include <stdexcept>

namespace tvx::fakes {

using platform::Error;
using platform::VpnStatus;

// --- connection ---------------------------------------------------------------

std::optional<std::int64_t> FakeVpnConnection::connected_date_ms() const {
  // A time left from set_status() shows only while connected; connected without a given time also
  // yields nullopt.
  if (status_ != VpnStatus::connected) return std::nullopt;
  return connected_ms_;
}

std::optional<Error> FakeVpnConnection::start_tunnel(const json::Value& options) {
  // Recorded before the error check, so refused starts count as well.
  starts.push_back(options);
  if (next_start_error) {
    auto e = std::move(next_start_error);
    // Moving from an optional leaves it engaged, so without the reset the next start would fail
    // too.
    next_start_error.reset();
    return e;
  }
  // Goes no further than connecting; a test moves it on with set_status().
  set_status(VpnStatus::connecting);
  return std::nullopt;
}

void FakeVpnConnection::stop_tunnel() {
  ++stop_calls;
  // The call is still counted, but observers hear nothing when there is no tunnel to stop.
  if (status_ == VpnStatus::invalid || status_ == VpnStatus::disconnected) return;
  // Both notifications are posted, but observers read the status at delivery. If the queue runs
  // after this method has returned, they are told twice and read disconnected both times.
  set_status(VpnStatus::disconnecting);
  set_status(VpnStatus::disconnected);
}

void FakeVpnConnection::fetch_last_disconnect_error(ErrorHandler handler) {
  ++fetch_calls;
  // Captures the error as it is now; a later change to last_error does not reach this handler, and
  // the error is not cleared.
  queue_->async([handler = std::move(handler), e = last_error] { handler(e); });
}

std::shared_ptr<void> FakeVpnConnection::observe_status(StatusObserver observer) {
  auto o = std::make_shared<Observation>(Observation{std::move(observer)});
  // Only a weak reference is kept, so the returned token is the sole owner and dropping it ends
  // the observation.
  observers_.push_back(o);
  return o;
}

// Posts even when the status is unchanged, and leaving out connected_ms clears an earlier time.
// The object must be owned by a shared_ptr, or shared_from_this() throws.
void FakeVpnConnection::set_status(VpnStatus status, std::optional<std::int64_t> connected_ms) {
  status_ = status;
  connected_ms_ = connected_ms;
  std::erase_if(observers_, [](const auto& w) { return w.expired(); });
  auto self = shared_from_this();
  for (const auto& w : observers_) {
    // Delivered later, and only if the observation is still held by then.
    queue_->async([w, self] {
      // The lock keeps the observation alive during the call, even if the observer drops its own
      // token.
      if (auto o = w.lock()) o->observer(*self);
    });
  }
}

std::size_t FakeVpnConnection::live_observers() const {
  return static_cast<std::size_t>(
      std::count_if(observers_.begin(), observers_.end(), [](const auto& w) { return !w.expired(); }));
}

// --- preferences --------------------------------------------------------------

FakeVpnPreferences::Profile* FakeVpnPreferences::find(std::uint64_t id) {
  for (auto& p : profiles)
    if (p.id == id) return &p;
  return nullptr;
}

void FakeVpnPreferences::load_all(LoadAllHandler handler) {
  ++load_all_calls;
  // Runs before the error is taken and the list is built, so the hook can still change the outcome
  // of this very call.
  if (on_call) on_call("load_all");
  std::optional<Error> error = std::exchange(load_all_error, std::nullopt);
  if (error) {
    queue_->async([handler = std::move(handler), error] { handler(std::nullopt, error); });
    return;
  }
  std::optional<Managers> list;
  // An empty store gives an empty list by default, or nullopt when absent_list_when_empty is set.
  if (!profiles.empty() || !absent_list_when_empty) {
    list.emplace();
    for (const auto& p : profiles) {
      auto m = std::make_shared<FakeTunnelProviderManager>();
      m->profile_id = p.id;
      m->protocol = p.protocol;
      m->description = p.description;
      m->is_enabled = p.enabled;
      m->on_demand = p.on_demand;
      m->conn = p.connection;
      list->push_back(m);
    }
  }
  queue_->async([handler = std::move(handler), list = std::move(list)] { handler(list, std::nullopt); });
}

std::shared_ptr<platform::TunnelProviderManager> FakeVpnPreferences::make_manager() {
  auto m = std::make_shared<FakeTunnelProviderManager>();
  // The connection starts out invalid, and the manager is not in the store until save().
  if (!new_managers_without_connection) m->conn = std::make_shared<FakeVpnConnection>(queue_, VpnStatus::invalid);
  return m;
}

void FakeVpnPreferences::save(std::shared_ptr<platform::TunnelProviderManager> manager, ErrorHandler handler) {
  ++save_calls;
  if (on_call) on_call("save");
  std::optional<Error> error = std::exchange(save_error, std::nullopt);
  auto m = std::dynamic_pointer_cast<FakeTunnelProviderManager>(manager);
  if (!m) throw std::logic_error("not a manager of these preferences");
  // With a scripted error the store and the manager's id stay untouched.
  if (!error) {
    // Id 0 means never saved. A manager whose profile has left the store also finds nothing and is
    // added again under a new id.
    Profile* p = m->profile_id ? find(m->profile_id) : nullptr;
    if (!p) {
      profiles.push_back(Profile{});
      p = &profiles.back();
      p->id = m->profile_id = next_id_++;
      p->connection = m->conn;
    }
    p->protocol = m->protocol;
    p->description = m->description;
    p->enabled = m->is_enabled;
    p->on_demand = m->on_demand;
    // A stored, enabled profile is no longer invalid.
    if (p->connection && p->connection->status() == VpnStatus::invalid && p->enabled) p->connection->set_status(VpnStatus::disconnected);
  }
  queue_->async([handler = std::move(handler), error] { handler(error); });
}

void FakeVpnPreferences::load(std::shared_ptr<platform::TunnelProviderManager> manager, ErrorHandler handler) {
  ++load_calls;
  if (on_call) on_call("load");
  std::optional<Error> error = std::exchange(load_error, std::nullopt);
  auto m = std::dynamic_pointer_cast<FakeTunnelProviderManager>(manager);
  if (!m) throw std::logic_error("not a manager of these preferences");
  if (!error) {
    // Overwrites unsaved edits in the manager with the stored settings; its connection is left
    // alone. A never saved manager has id 0, while ids given out here start at 1, so it ends in
    // the error below.
    if (Profile* p = find(m->profile_id)) {
      m->protocol = p->protocol;
      m->description = p->description;
      m->is_enabled = p->enabled;
      m->on_demand = p->on_demand;
    } else {
      error = Error{"NEVPNErrorDomain", 1, "configuration is invalid"};
    }
  }
  queue_->async([handler = std::move(handler), error] { handler(error); });
}

// Writes straight to the store, without on_call, counters or a queue turn, and draws ids from the
// same counter as save().
std::shared_ptr<FakeVpnConnection> FakeVpnPreferences::add_profile(const std::string& bundle_id,
                                                                   std::optional<json::Value> configuration,
                                                                   VpnStatus status) {
  Profile p;
  p.id = next_id_++;
  p.protocol = platform::ProviderProtocol{bundle_id, "old.example", std::move(configuration)};
  p.description = "Tolvex";
  p.enabled = true;
  p.connection = std::make_shared<FakeVpnConnection>(queue_, status);
  profiles.push_back(p);
  return p.connection;
}

// --- extension manager --------------------------------------------------------

FakeSystemExtensionManager::Submission& FakeSystemExtensionManager::at(std::size_t index) {
  if (submissions.empty()) throw std::logic_error("no activation was submitted");
  // npos picks the latest submission; another index past the end throws std::out_of_range.
  return index == npos ? submissions.back() : submissions.at(index);
}

void FakeSystemExtensionManager::needs_approval(std::size_t index) {
  auto& s = at(index);
  // The submission stays in the list, so a test can follow this with finish() or fail() on the
  // same one.
  s.queue->async([d = s.delegate] { d->request_needs_user_approval(); });
}

void FakeSystemExtensionManager::finish(platform::ExtensionRequestResult result, std::size_t index) {
  auto& s = at(index);
  s.queue->async([d = s.delegate, result] { d->request_finished(result); });
}

void FakeSystemExtensionManager::fail(Error error, std::size_t index) {
  auto& s = at(index);
  s.queue->async([d = s.delegate, error = std::move(error)] { d->request_failed(error); });
}

// --- log --------------------------------------------------------------------

LogCapture::LogCapture() {
  // The sink holds `this`, which is why the class cannot be copied. Entries are not passed on to
  // the previous sink, and nested captures must end in reverse order.
  previous_ = platform::set_log_sink([this](const platform::LogEntry& e) { entries.push_back(e); });
}

LogCapture::~LogCapture() { platform::set_log_sink(std::move(previous_)); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

}  // namespace tvx::fakes
