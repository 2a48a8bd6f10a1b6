/*
 * Drives a profile's tunnel process from the app's end of its control socket. A start is checked
 * on the caller's thread and then handed to the worker, which joins a listening tunnel or spawns
 * one. From there a Link's thread reads reports and posts them to the main queue, where they
 * become status changes and observer calls. mu_ guards the state these threads share and is
 * released before observers run. link_ decides whose reports count, so a link has to be stored
 * there before its reports are applied.
 */
#include "vpn/connection.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/log.h"
#include "vpn/layout.h"
#include "vpn/spawn.h"

namespace tvx::platform::vpn {

using namespace std::chrono_literals;

// One socket to a tunnel process, with the thread that reads its reports.
class Link : public std::enable_shared_from_this<Link> {
 public:
  explicit Link(int fd) : fd_(fd), reader_(fd) {}
  ~Link() { close(fd_); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool send(const std::string& line) {
    std::lock_guard lock(write_mu_);
    return write_line(fd_, line);
  }
  // Wakes a read blocked in the reader thread, which then sees the end of the stream. Closing here
  // instead would free the descriptor number while that thread still uses it.
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  // Reads until the tunnel closes its end, for at most `timeout`.
  void wait_closed(std::chrono::milliseconds timeout) {
    set_timeout(timeout);
    while (reader_.next()) {
    }
  }

  // The first report, read on the caller's thread within `timeout`.
  std::optional<TunnelReport> read_report(std::chrono::milliseconds timeout) {
    set_timeout(timeout);
    auto line = reader_.next();
    // A zero timeout lets a read block without limit. Left at the earlier value, a quiet tunnel
    // would later look like a closed one, since next() returns nothing on a timeout too.
    set_timeout(0ms);
    if (!line) return std::nullopt;
    auto r = decode_report(*line);
    if (!r) return std::nullopt;
    return *r;
  }

  // Every later report goes to `owner` on `main_queue` until the stream ends.
  void read_reports(std::weak_ptr<Connection> owner, std::shared_ptr<Queue> main_queue) {
    std::thread([self = shared_from_this(), owner, main_queue] {
      while (auto line = self->reader_.next()) {
        auto r = decode_report(*line);
        // A line that cannot be decoded ends the link just as a closed stream does: link_closed is
        // posted next.
        if (!r) break;
        main_queue->async([owner, self, report = *r] {
          if (auto c = owner.lock()) c->apply(self, report);
        });
      }
      main_queue->async([owner, self] {
        if (auto c = owner.lock()) c->link_closed(self);
      });
    }).detach();
  }

 private:
  void set_timeout(std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  int fd_;
  LineReader reader_;
  std::mutex write_mu_;
};

namespace {

Error vpn_error(long code, std::string description) { return Error{kVpnErrorDomain, code, std::move(description)}; }

const std::string kStatusOp = R"({"op":"status"})";
constexpr off_t kMaxLogBytes = 1 << 20;
// How long a start waits for the profile's tunnel to listen, or for one that
// is going away to be gone.
constexpr auto kLaunchWait = 10s;
constexpr auto kReportWait = 2000ms;

const Logger& vpn_log() {
  static const Logger log("com.tolvex.mac.kelm", "VpnConnection");
  return log;
}

}  // namespace

Connection::Connection(std::shared_ptr<StoredProfile> profile, VpnLayout layout, std::shared_ptr<Queue> main_queue,
                       std::shared_ptr<Queue> worker)
    : profile_(std::move(profile)),
      layout_(std::move(layout)),
      main_queue_(std::move(main_queue)),
      worker_(std::move(worker)) {
  std::lock_guard lock(profile_->mu);
  status_ = profile_->stored ? VpnStatus::disconnected : VpnStatus::invalid;
}

Connection::~Connection() {
  // The reader thread keeps the Link alive by itself, so dropping link_ would not end it; the
  // shutdown does.
  if (link_) link_->shutdown();
}

std::string Connection::profile_id() const {
  std::lock_guard lock(profile_->mu);
  return profile_->record.id;
}

VpnStatus Connection::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

std::optional<std::int64_t> Connection::connected_date_ms() const {
  std::lock_guard lock(mu_);
  if (status_ != VpnStatus::connected && status_ != VpnStatus::reasserting) return std::nullopt;
  return connected_date_ms_;
}

// Returns an error for what can be checked at once; nullopt means the start was accepted or
// ignored. Later failures arrive as a disconnected status with a last error. The profile is copied
// under its own lock, which is released before mu_ is taken.
std::optional<Error> Connection::start_tunnel(const json::Value& options) {
  ProfileRecord saved;
  {
    std::lock_guard lock(profile_->mu);
    if (!profile_->stored) return vpn_error(kVpnConfigurationInvalid, "the profile is not stored");
    saved = profile_->record;
  }
  if (!saved.enabled) return vpn_error(kVpnConfigurationDisabled, "the profile is disabled");
  if (!saved.protocol) return vpn_error(kVpnConfigurationInvalid, "the profile has no tunnel protocol");
  if (!options.is_object()) return vpn_error(kVpnConfigurationInvalid, "start options must be an object");
  auto executable = installed_tunnel_executable(layout_, saved.protocol->provider_bundle_identifier);
  if (!executable) return vpn_error(kVpnConfigurationInvalid, "no tunnel is installed for this profile");
  {
    std::lock_guard lock(mu_);
    // A tunnel already under way keeps running; the system ignores the start.
    if (status_ != VpnStatus::disconnected && status_ != VpnStatus::invalid) return std::nullopt;
    // Set under the same lock as the check above, so of two starts at once the second sees
    // connecting and returns. The empty error is marked known, so a fetch during this start gets
    // none rather than what the error file holds.
    status_ = VpnStatus::connecting;
    connected_date_ms_.reset();
    last_error_.reset();
    last_error_known_ = true;
  }
  main_queue_->async([weak = weak_from_this()] {
    if (auto c = weak.lock()) c->notify();
  });
  worker_->async([self = shared_from_this(), text = SecretText(json::write_compact(options)),
                  protocol = *saved.protocol, exe = *executable]() mutable {
    self->launch(std::move(text), std::move(protocol), std::move(exe));
  });
  return std::nullopt;
}

// Runs on the worker and blocks it while it looks for a tunnel. The loop ends when an idle tunnel
// is found and gets the start, when a running one is found and followed, or when start_failed is
// posted. A spawn does not end it: later rounds connect to the new process as to one already
// there.
void Connection::launch(SecretText options, ProviderProtocol protocol, std::string executable) {
  {
    // A tunnel that ended may still hold the old link open; starts always
    // go to a tunnel that is listening now.
    std::lock_guard lock(mu_);
    if (link_) link_->shutdown();
    link_.reset();
  }
  std::string id = profile_id();
  std::string path = socket_path(layout_, id);
  std::string lock_file = tunnel_lock_file(layout_.runtime_dir, id);
  // At most one tunnel per profile: the one listening takes the start (or is
  // followed when it is already under way); a new one is launched only while
  // no process holds the profile's lock, so never beside one that is still
  // starting up or going away.
  const auto deadline = std::chrono::steady_clock::now() + kLaunchWait;
  bool launched = false;
  std::shared_ptr<Link> link;
  std::optional<TunnelReport> running;
  for (;;) {
    if (auto fd = connect_unix(path); fd) {
      auto candidate = std::make_shared<Link>(*fd);
      if (!trusted_peer(*fd)) return start_failed("the tunnel socket belongs to another user");
      // A failed send and a missing reply both leave report empty, which is handled below like a
      // tunnel that is disconnecting.
      auto report = candidate->send(kStatusOp) ? candidate->read_report(kReportWait) : std::nullopt;
      if (report && report->status != VpnStatus::disconnecting) {
        vpn_log().notice("tunnel_found status=" + std::to_string(static_cast<long>(report->status)));
        link = candidate;
        if (report->status != VpnStatus::disconnected && report->status != VpnStatus::invalid) running = report;
        break;
      }
      // On its way out: it takes no start. Wait until it has let go.
      vpn_log().notice("tunnel_going_away");
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) return start_failed("the tunnel did not go away");
      candidate->wait_closed(std::chrono::duration_cast<std::chrono::milliseconds>(left));
      continue;
    }
    if (!launched && !tunnel_lock_held(lock_file)) {
      if (auto dir = ensure_private_dir(layout_.runtime_dir); !dir) return start_failed(dir.error());
      if (auto dir = ensure_private_dir(layout_.state_dir); !dir) return start_failed(dir.error());
      // Each run appends to the tunnel's log; a long one starts over.
      std::string log = tunnel_log_path(layout_, id);
      struct stat st {};
      // A failed stat leaves nothing to trim. A log of exactly 1048576 bytes is kept; one byte
      // more and it is removed.
      if (stat(log.c_str(), &st) == 0 && st.st_size > kMaxLogBytes) unlink(log.c_str());
      auto spawned = spawn_detached(executable, {"--profile", id, "--socket", path, "--state-dir", layout_.state_dir}, log);
      if (spawned) return start_failed("the tunnel could not be started: " + spawned->description);
      vpn_log().notice("tunnel_launched");
      launched = true;
    }
    // A new process binds its socket shortly, one going away lets go soon.
    if (std::chrono::steady_clock::now() >= deadline) return start_failed("the tunnel did not answer");
    std::this_thread::sleep_for(50ms);
  }
  if (running) {
    // Already under way (an earlier app's start): follow it, start nothing.
    {
      std::lock_guard lock(mu_);
      // Set before the report is posted, since apply drops reports from a link that is not
      // current.
      link_ = link;
    }
    // The loop already consumed this report, so the reader thread will not deliver it. It is
    // posted before that thread starts, ahead of later ones.
    main_queue_->async([weak = weak_from_this(), link, r = *running] {
      if (auto c = weak.lock()) c->apply(link, r);
    });
    link->read_reports(weak_from_this(), main_queue_);
    return;
  }
  // Built in one buffer: no partial copy of the options is freed unwiped.
  const std::string protocol_text = json::write_compact(protocol_to_json(protocol));
  static constexpr std::string_view kHead = R"({"op":"start","options":)", kMid = R"(,"protocol":)";
  SecretText line;
  // This is the exact final size: with 2 bytes of options and 80 of protocol, 24 + 2 + 12 + 80 + 1
  // for the closing brace makes 119. An append beyond the capacity would move the text and leave
  // the options behind in freed memory.
  line.buffer().reserve(kHead.size() + options.size() + kMid.size() + protocol_text.size() + 1);
  line.buffer().append(kHead).append(options.str()).append(kMid).append(protocol_text).append("}");
  bool sent = link->send(line.str());
  if (!sent) return start_failed("the tunnel closed its socket");
  {
    std::lock_guard lock(mu_);
    // Made current before the reader thread runs. Replies that come in between wait in the socket,
    // so apply does not drop them.
    link_ = link;
  }
  link->read_reports(weak_from_this(), main_queue_);
}

void Connection::start_failed(const std::string& why) {
  main_queue_->async([weak = weak_from_this(), why] {
    if (auto c = weak.lock()) c->set_status(VpnStatus::disconnected, std::nullopt, vpn_error(kVpnConnectionFailed, why));
  });
}

std::shared_ptr<Link> Connection::open_link(bool read_first_report) {
  auto fd = connect_unix(socket_path(layout_, profile_id()));
  if (!fd) return nullptr;
  auto link = std::make_shared<Link>(*fd);
  if (!trusted_peer(*fd)) return nullptr;
  if (read_first_report) {
    if (!link->send(kStatusOp)) return nullptr;
    auto report = link->read_report(kReportWait);
    if (!report) return nullptr;
    {
      // Current before its first report lands, so that report counts.
      std::lock_guard lock(mu_);
      if (link_) return nullptr;
      link_ = link;
    }
    main_queue_->async([weak = weak_from_this(), link, r = *report] {
      if (auto c = weak.lock()) c->apply(link, r);
    });
  }
  return link;
}

bool Connection::attach() {
  {
    std::lock_guard lock(mu_);
    if (link_) return true;
  }
  auto link = open_link(true);
  if (!link) {
    std::lock_guard lock(mu_);
    return link_ != nullptr;
  }
  link->read_reports(weak_from_this(), main_queue_);
  return true;
}

// Without a current link it attaches first, so a tunnel left running by an earlier app can be
// stopped too. The status is not touched here; it changes when the tunnel reports. If no tunnel
// answers, nothing is sent.
void Connection::stop_tunnel() {
  worker_->async([self = shared_from_this()] {
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(self->mu_);
      link = self->link_;
    }
    if (!link && self->attach()) {
      std::lock_guard lock(self->mu_);
      link = self->link_;
    }
    if (link) link->send(R"({"op":"stop"})");
  });
}

// Answers from memory once a start or a report has settled the error, else reads the error file on
// the worker. A missing or malformed file gives an empty error, and the handler is still called.
void Connection::fetch_last_disconnect_error(ErrorHandler handler) {
  {
    std::lock_guard lock(mu_);
    if (last_error_known_) {
      main_queue_->async([handler = std::move(handler), e = last_error_] { handler(e); });
      return;
    }
  }
  worker_->async([self = shared_from_this(), handler = std::move(handler)]() mutable {
    std::optional<Error> e;
    if (auto text = fs::read_file(last_error_path(self->layout_, self->profile_id())); text) {
      if (auto doc = json::parse_strict(*text); doc && doc->is_object()) {
        if (const json::Value* v = json::get_member(*doc, "error")) e = error_from_json(*v);
      }
    }
    self->main_queue_->async([handler = std::move(handler), e] { handler(e); });
  });
}

std::shared_ptr<void> Connection::observe_status(StatusObserver observer) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_observer_++;
    observers_[id] = std::move(observer);
  }
  // The int carries no meaning; the token exists for its deleter, which unregisters the observer
  // when the last copy goes. The weak reference lets the token outlive the connection. The deleter
  // takes mu_, so a token must not be released with that lock held.
  return std::shared_ptr<void>(new int(0), [weak = weak_from_this(), id](int* p) {
    delete p;
    if (auto c = weak.lock()) {
      std::lock_guard lock(c->mu_);
      c->observers_.erase(id);
    }
  });
}

void Connection::profile_stored() {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (status_ == VpnStatus::invalid) {
      status_ = VpnStatus::disconnected;
      changed = true;
    }
  }
  if (changed) notify();
}

void Connection::apply(const std::shared_ptr<Link>& link, const TunnelReport& report) {
  {
    std::lock_guard lock(mu_);
    // A tunnel this connection has left (one that ended before a new start)
    // no longer speaks for the profile.
    if (link_ != link) return;
    // Stored whatever the status, because set_status keeps an error for disconnected alone.
    last_error_ = report.last_error;
    last_error_known_ = true;
  }
  set_status(report.status, report.connected_date_ms, report.last_error);
}

void Connection::link_closed(const std::shared_ptr<Link>& link) {
  VpnStatus now;
  {
    std::lock_guard lock(mu_);
    if (link_ != link) return;
    link_.reset();
    now = status_;
  }
  // A tunnel that reported disconnected before closing keeps the error it gave; one that ends
  // while, say, connected is shown as failed.
  if (now != VpnStatus::disconnected && now != VpnStatus::invalid)
    set_status(VpnStatus::disconnected, std::nullopt, vpn_error(kVpnConnectionFailed, "the tunnel process ended"));
}

void Connection::set_status(VpnStatus status, std::optional<std::int64_t> since, std::optional<Error> error) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    // The error is not compared: a new error with the same status and date is stored without a
    // call to observers.
    changed = status_ != status || connected_date_ms_ != since;
    status_ = status;
    connected_date_ms_ = since;
    if (status == VpnStatus::disconnected) {
      last_error_ = std::move(error);
      last_error_known_ = true;
    }
  }
  if (changed) notify();
}

// Ids are collected first and looked up again before the call, since an observer may add or drop
// observers. With 1, 2 and 3 listed and 2 dropped during the call for 1, 2 is skipped and 3 is
// still called; one added then waits for the next change.
void Connection::notify() {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, f] : observers_) ids.push_back(id);
  }
  for (auto id : ids) {
    StatusObserver f;
    {
      std::lock_guard lock(mu_);
      auto it = observers_.find(id);
      if (it == observers_.end()) continue;
      f = it->second;
    }
    f(*this);
  }
}

}  // namespace tvx::platform::vpn
