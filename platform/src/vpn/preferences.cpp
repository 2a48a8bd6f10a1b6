// Profiles stored in one JSON file; file work runs on a worker queue, every
// completion on the main queue.
#include <map>
#include <mutex>

#include "platform/vpn_system.h"
#include "vpn/connection.h"
#include "vpn/layout.h"
#include "vpn/profile_store.h"

namespace tvx::platform {
namespace vpn {
namespace {

Error store_error(long code, const std::string& description) { return Error{kVpnErrorDomain, code, description}; }

// An editable copy of one profile. The setters change only edited_; the StoredProfile shared with
// the connection changes in took(), once a record has been written to or read from the file.
class Manager : public TunnelProviderManager {
 public:
  Manager(std::shared_ptr<StoredProfile> stored, ProfileRecord edited, std::shared_ptr<Connection> connection)
      : stored_(std::move(stored)), edited_(std::move(edited)), connection_(std::move(connection)) {}

  std::optional<ProviderProtocol> protocol_configuration() const override {
    std::lock_guard lock(mu_);
    return edited_.protocol;
  }
  void set_protocol_configuration(ProviderProtocol protocol) override {
    std::lock_guard lock(mu_);
    edited_.protocol = std::move(protocol);
  }
  std::string localized_description() const override {
    std::lock_guard lock(mu_);
    return edited_.localized_description;
  }
  void set_localized_description(std::string text) override {
    std::lock_guard lock(mu_);
    edited_.localized_description = std::move(text);
  }
  bool enabled() const override {
    std::lock_guard lock(mu_);
    return edited_.enabled;
  }
  void set_enabled(bool on) override {
    std::lock_guard lock(mu_);
    edited_.enabled = on;
  }
  bool on_demand_enabled() const override {
    std::lock_guard lock(mu_);
    return edited_.on_demand_enabled;
  }
  void set_on_demand_enabled(bool on) override {
    std::lock_guard lock(mu_);
    edited_.on_demand_enabled = on;
  }
  std::shared_ptr<VpnConnection> connection() override { return connection_; }

  ProfileRecord edited() const {
    std::lock_guard lock(mu_);
    return edited_;
  }
  // Main queue: the store now holds `record` for this profile.
  void took(const ProfileRecord& record) {
    {
      // Replaces whatever was being edited with the stored record. This lock is released before
      // the next is taken, so the two mutexes are never held together and need no order.
      std::lock_guard lock(mu_);
      edited_ = record;
    }
    {
      std::lock_guard lock(stored_->mu);
      stored_->stored = true;
      stored_->record = record;
    }
    // Called after both locks are released and the record is in place, so the connection can lock
    // the shared profile itself and finds it marked as stored.
    connection_->profile_stored();
  }
  const std::shared_ptr<Connection>& connection_impl() const { return connection_; }
  std::string id() const {
    std::lock_guard lock(mu_);
    return edited_.id;
  }

 private:
  std::shared_ptr<StoredProfile> stored_;
  mutable std::mutex mu_;
  ProfileRecord edited_;
  std::shared_ptr<Connection> connection_;
};

// Reads and rewrites of the profiles file all run on one serial worker, so the read, change and
// write of a save cannot interleave with another operation of the same object. Each queued task
// holds a shared_ptr to this object, which keeps it alive until the task has run.
class Preferences : public VpnPreferences, public std::enable_shared_from_this<Preferences> {
 public:
  Preferences(std::shared_ptr<Queue> main_queue, VpnLayout layout)
      : main_queue_(std::move(main_queue)), layout_(std::move(layout)), worker_(make_serial_queue("tolvex.vpn")) {}

  void load_all(LoadAllHandler handler) override {
    worker_->async([self = shared_from_this(), handler = std::move(handler)]() mutable {
      auto records = read_profiles(self->layout_.profiles_path);
      if (!records) {
        self->main_queue_->async([handler = std::move(handler), e = records.error()] {
          handler(std::nullopt, store_error(kVpnConfigurationReadWriteFailed, e));
        });
        return;
      }
      std::vector<std::shared_ptr<Manager>> managers;
      for (const auto& r : *records) {
        // A profile seen before gets its existing manager back, so callers that kept a pointer and
        // this load share one object and one connection.
        auto m = self->manager_for(r);
        // Learn the status of a tunnel left running by an earlier app process.
        m->connection_impl()->attach();
        managers.push_back(m);
      }
      // managers[i] was made from records[i], so the two lists must keep the same order and
      // length. Each manager takes its record before the handler runs, so the handler sees the
      // values just loaded.
      self->main_queue_->async([handler = std::move(handler), managers, records = std::move(*records)] {
        Managers out;
        for (std::size_t i = 0; i < managers.size(); ++i) {
          managers[i]->took(records[i]);
          out.push_back(managers[i]);
        }
        handler(std::move(out), std::nullopt);
      });
    });
  }

  std::shared_ptr<TunnelProviderManager> make_manager() override {
    ProfileRecord r;
    r.id = new_profile_id();
    // Nothing is written and managers_ is not touched yet; the profile enters both when it is
    // first saved.
    return make(r, false);
  }

  void save(std::shared_ptr<TunnelProviderManager> manager, ErrorHandler handler) override {
    auto m = own(manager);
    if (!m) return answer(std::move(handler), store_error(kVpnConfigurationInvalid, "not a profile of these preferences"));
    // The copy is taken before the work is queued, so edits made after save() returns are not part
    // of this save.
    ProfileRecord record = m->edited();
    if (!record.protocol) return answer(std::move(handler), store_error(kVpnConfigurationInvalid, "the profile has no protocol"));
    worker_->async([self = shared_from_this(), m, record, handler = std::move(handler)]() mutable {
      auto records = read_profiles(self->layout_.profiles_path);
      // A file we cannot read is left as it is: writing would lose its profiles.
      if (!records) return self->answer(std::move(handler), store_error(kVpnConfigurationReadWriteFailed, records.error()));
      // A known id is replaced where it stands and a new one goes to the end: with A and B in the
      // file, saving B keeps the order A, B, and saving C gives A, B, C.
      bool found = false;
      for (auto& r : *records) {
        if (r.id == record.id) {
          r = record;
          found = true;
        }
      }
      if (!found) records->push_back(record);
      // On a failed write took() is not called, so the edits stay in the manager and the save can
      // be tried again.
      if (auto w = write_profiles(self->layout_.profiles_path, *records); !w)
        return self->answer(std::move(handler), store_error(kVpnConfigurationReadWriteFailed, w.error()));
      // Done on the worker before the completion is posted, so a load_all queued behind this save
      // finds this manager instead of making a second one with its own connection.
      self->remember(m);
      self->main_queue_->async([m, record, handler = std::move(handler)] {
        m->took(record);
        handler(std::nullopt);
      });
    });
  }

  void load(std::shared_ptr<TunnelProviderManager> manager, ErrorHandler handler) override {
    auto m = own(manager);
    if (!m) return answer(std::move(handler), store_error(kVpnConfigurationInvalid, "not a profile of these preferences"));
    worker_->async([self = shared_from_this(), m, handler = std::move(handler)]() mutable {
      auto records = read_profiles(self->layout_.profiles_path);
      if (!records) return self->answer(std::move(handler), store_error(kVpnConfigurationReadWriteFailed, records.error()));
      std::string id = m->id();
      for (const auto& r : *records) {
        if (r.id != id) continue;
        self->main_queue_->async([m, r, handler = std::move(handler)] {
          m->took(r);
          handler(std::nullopt);
        });
        return;
      }
      // Reached when no record has the id, as for a new manager that was never saved. Its edits
      // are left alone.
      self->answer(std::move(handler), store_error(kVpnConfigurationStale, "the profile is not stored"));
    });
  }

 private:
  // Posts the handler even for a refusal found at once, so early errors in save and load arrive by
  // the same route as results from the worker.
  void answer(ErrorHandler handler, std::optional<Error> e) {
    main_queue_->async([handler = std::move(handler), e = std::move(e)] { handler(e); });
  }

  std::shared_ptr<Manager> make(const ProfileRecord& r, bool stored) {
    auto s = std::make_shared<StoredProfile>();
    s->stored = stored;
    s->record = r;
    // The connection and the manager get the same StoredProfile, which is how a later took()
    // reaches both; the manager also keeps its own copy of the record for editing.
    auto c = std::make_shared<Connection>(s, layout_, main_queue_, worker_);
    return std::make_shared<Manager>(s, r, c);
  }

  // The one manager object of a stored profile.
  std::shared_ptr<Manager> manager_for(const ProfileRecord& r) {
    std::lock_guard lock(mu_);
    // Indexing creates an empty slot for a new id. For a known id the record passed in is ignored
    // here, and load_all hands it over later through took().
    auto& slot = managers_[r.id];
    if (!slot) slot = make(r, true);
    return slot;
  }

  void remember(const std::shared_ptr<Manager>& m) {
    std::lock_guard lock(mu_);
    // emplace does nothing when the id is already there, so saving a known profile again keeps its
    // entry.
    managers_.emplace(m->id(), m);
  }

  std::shared_ptr<Manager> own(const std::shared_ptr<TunnelProviderManager>& manager) {
    // The cast gives null for a null pointer as well as for another kind of manager, and both are
    // refused.
    auto m = std::dynamic_pointer_cast<Manager>(manager);
    if (!m) return nullptr;
    std::lock_guard lock(mu_);
    auto it = managers_.find(m->id());
    // A manager made here but not stored yet is ours too.
    if (it != managers_.end() && it->second != m) return nullptr;
    return m;
  }

  std::shared_ptr<Queue> main_queue_;
  VpnLayout layout_;
  std::shared_ptr<Queue> worker_;
  // Guards managers_, which own() reads on the caller's thread while the worker adds to it.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Manager>> managers_;
};

}  // namespace
}  // namespace vpn

std::shared_ptr<VpnPreferences> make_vpn_preferences(std::shared_ptr<Queue> main_queue, VpnLayout layout) {
  return std::make_shared<vpn::Preferences>(std::move(main_queue), std::move(layout));
}

}  // namespace tvx::platform
