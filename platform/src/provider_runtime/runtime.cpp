// The tunnel process: one provider, driven by the ops of the control socket,
// reporting every status change to every connected app.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <future>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "platform/log.h"
#include "platform/provider_runtime.h"
#include "platform/queue.h"
#include "provider_runtime/args.h"
#include "provider_runtime/host.h"
#include "provider_runtime/owner.h"
#include "provider_runtime/suspend.h"
#include "vpn/control.h"
#include "vpn/layout.h"

namespace tvx::platform {
namespace runtime {
namespace {

using namespace std::chrono_literals;
using vpn::TunnelReport;

// A process started for a start that never comes goes away again.
constexpr auto kIdleLimit = 60s;
// A provider that never finishes its stop is not waited for longer.
constexpr auto kStopLimit = 10s;
constexpr auto kSuspendCheck = 2s;
// Control clients served at once: each has a thread of its own.
constexpr std::size_t kMaxClients = 16;
// A client must say something this soon after connecting; one that has
// spoken is kept for as long as it stays.
constexpr timeval kFirstLineLimit{3, 0};
constexpr auto kRoomWait = 2s;
constexpr int kStopReasonUser = 1;
constexpr int kStopReasonProvider = 2;

std::uint64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Owns the socket and closes it when the last shared_ptr goes, so the descriptor number cannot be
// reused while a serving thread or a queued task still holds the client. Others end a connection
// with shutdown, which makes the blocked read in serve return.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  int fd() const { return fd_; }
  bool send(const std::string& line) {
    std::lock_guard lock(mu_);
    return vpn::write_line(fd_, line);
  }
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }
  std::atomic<bool> spoken{false};

 private:
  int fd_;
  std::mutex mu_;
};

// Moves only forward, and finished is final, so a process carries at most one tunnel. A failed
// start passes through stopping as well, and idle may go there directly.
enum class Phase { idle, starting, running, stopping, finished };

// Runs one tunnel from its start to the end of the process. The acceptor thread admits clients, a
// thread per client parses lines, and both hand work to the control queue, whose tasks own phase,
// status and timers without a lock. Provider and host callbacks come in the same way. The slot
// list and the done flag, which other threads wait on, have mutexes.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  Runtime(Args args, ProviderRuntimeOptions options)
      : args_(std::move(args)), options_(std::move(options)), log_(kLogSubsystem, kLogTunnelAcceptance) {}

  int run(const ProviderFactory& make_provider);

 private:
  bool listen_socket();
  void accept_loop();
  bool take_slot(const std::shared_ptr<Client>& client);
  void serve(std::shared_ptr<Client> client);
  void handle(const std::shared_ptr<Client>& client, const json::Value& msg);
  void start(const json::Value& msg);
  void stop(int reason, std::optional<Error> error);
  void started(std::optional<Error> error);
  void stopped();
  void cancel(std::optional<Error> error);
  void terminate();
  void watch_signals(sigset_t set);
  void reasserting(bool on);
  void finish(std::optional<Error> error);
  void finalize(std::optional<Error> error);
  void set_status(VpnStatus status);
  void broadcast();
  TunnelReport report() const { return TunnelReport{status_, connected_date_ms_, last_error_}; }
  void load_last_error();
  void save_last_error();

  Args args_;
  ProviderRuntimeOptions options_;
  Logger log_;
  int listen_fd_ = -1;
  std::shared_ptr<Queue> control_;
  std::shared_ptr<Host> host_;
  std::shared_ptr<PacketTunnelProvider> provider_;

  // Control queue only.
  Phase phase_ = Phase::idle;
  VpnStatus status_ = VpnStatus::disconnected;
  std::optional<std::int64_t> connected_date_ms_;
  std::optional<Error> last_error_;
  // The error stopped hands to finish; set by stop, or by started when the stop brought none.
  std::optional<Error> stop_error_;
  // Who gets status reports; serving_ below counts threads instead, under its own lock, so the two
  // lists can differ for a moment.
  std::list<std::shared_ptr<Client>> clients_;
  std::shared_ptr<Scheduled> idle_timer_, stop_timer_, suspend_timer_;
  SuspendDetector suspend_;

  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool done_ = false;

  // The clients with a serving thread, oldest first.
  std::mutex slots_mu_;
  std::condition_variable slots_cv_;
  std::list<std::shared_ptr<Client>> serving_;
};

bool Runtime::listen_socket() {
  const std::string& path = args_.socket_path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating NUL: with the 108 bytes Linux gives
  // sun_path, 107 characters is the longest path.
  if (path.size() >= sizeof addr.sun_path) {
    log_.error("host_socket_path_too_long");
    return false;
  }
  // An answer means a live listener. Without one the file is a leftover, and it has to be unlinked
  // because bind fails on an existing path.
  if (auto other = vpn::connect_unix(path); other) {
    close(*other);
    log_.error("host_already_running");
    return false;
  }
  unlink(path.c_str());
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  // Leaves the socket file at 0600 (0777 without 0177) from the moment it exists. The umask
  // belongs to the whole process, so it is put back right after bind.
  mode_t old = umask(0177);
  int bound = bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (bound != 0 || listen(listen_fd_, 8) != 0) {
    log_.error("host_listen_failed errno=" + std::to_string(errno));
    return false;
  }
  return true;
}

// Ends when finalize shuts the listening socket down: accept4 then fails with an errno that is not
// retried, and run can join the thread.
void Runtime::accept_loop() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!vpn::trusted_peer(fd)) {
      auto uid = vpn::peer_uid(fd);
      log_.error("host_peer_refused uid=" + (uid ? std::to_string(*uid) : std::string("?")));
      close(fd);
      continue;
    }
    // A peer that stops reading must not hold up the others; one that says
    // nothing is dropped.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kFirstLineLimit, sizeof kFirstLineLimit);
    auto client = std::make_shared<Client>(fd);
    if (!take_slot(client)) {
      log_.error("host_client_refused");
      continue;
    }
    // Queued before the thread starts, so the client joins the list ahead of the removal serve
    // posts at its end; the other way round a dead entry would stay. Once finished, the list may
    // already be cleared, so a late client is cut off.
    control_->async([self = shared_from_this(), client] {
      if (self->phase_ == Phase::finished) return client->shutdown();
      self->clients_.push_back(client);
    });
    try {
      std::thread([self = shared_from_this(), client] { self->serve(client); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(slots_mu_);
      serving_.remove(client);
      client->shutdown();
    }
  }
}

// Full: the oldest client that has not spoken yet makes room, so a crowd of
// silent ones never keeps the owner out; when all have spoken, none is taken.
bool Runtime::take_slot(const std::shared_ptr<Client>& client) {
  std::unique_lock lock(slots_mu_);
  if (serving_.size() >= kMaxClients) {
    auto silent = std::find_if(serving_.begin(), serving_.end(), [](auto& c) { return !c->spoken; });
    if (silent == serving_.end()) return false;
    (*silent)->shutdown();
    // The wait releases the lock, which the evicted client's thread needs to take itself off the
    // list. If it does not manage within the limit, the newcomer is refused too.
    if (!slots_cv_.wait_for(lock, kRoomWait, [this] { return serving_.size() < kMaxClients; })) return false;
  }
  serving_.push_back(client);
  return true;
}

// Only reads and forwards; ops run on the control queue in the order the lines came. A read that
// yields nothing, a line that does not parse or one that is no object ends the connection.
void Runtime::serve(std::shared_ptr<Client> client) {
  vpn::LineReader reader(client->fd());
  while (auto line = reader.next()) {
    auto msg = json::parse_strict(*line);
    // Before the check, so the text of a rejected line is wiped too.
    tvx::wipe(*line);
    if (!msg || !msg->is_object()) break;
    // exchange gives the old value, so the receive limit is lifted once, at the first valid object
    // whatever its op; a zero timeval means no limit.
    if (!client->spoken.exchange(true)) {
      timeval none{0, 0};
      setsockopt(client->fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    }
    control_->async([self = shared_from_this(), client, m = std::move(*msg)] { self->handle(client, m); });
  }
  // Runs after the client's queued messages, so an op sent just before hanging up is still carried
  // out.
  control_->async([self = shared_from_this(), client] { self->clients_.remove(client); });
  {
    std::lock_guard lock(slots_mu_);
    serving_.remove(client);
  }
  slots_cv_.notify_all();
}

void Runtime::handle(const std::shared_ptr<Client>& client, const json::Value& msg) {
  const std::string* op = json::get_string(msg, "op");
  if (!op) return;
  if (*op == "status") {
    client->send(vpn::encode_report(report()));
  } else if (*op == "start") {
    start(msg);
  } else if (*op == "stop") {
    stop(kStopReasonUser, std::nullopt);
  } else if (*op == "wake") {
    if (phase_ == Phase::starting || phase_ == Phase::running) provider_->wake();
  }
}

void Runtime::start(const json::Value& msg) {
  // A repeated start changes nothing; the clients are told the present state. After the end of a
  // tunnel it finds finished, so a new tunnel needs a new process.
  if (phase_ != Phase::idle) {
    broadcast();
    return;
  }
  if (idle_timer_) idle_timer_->cancel();
  const json::Value* proto = json::get_member(msg, "protocol");
  auto protocol = proto ? vpn::protocol_from_json(*proto) : std::nullopt;
  const json::Value* opts = json::get_member(msg, "options");
  if (!protocol || (opts && !opts->is_null() && !opts->is_object())) {
    log_.error("host_start_malformed");
    phase_ = Phase::stopping;
    return finish(Error{kPlatformErrorDomain, EINVAL, "the start request is malformed"});
  }
  host_->set_protocol(*protocol);
  std::optional<json::Value> options;
  if (opts && !opts->is_null()) options = *opts;
  phase_ = Phase::starting;
  // Cleared before set_status, so the connecting report does not carry the error of an earlier
  // run.
  last_error_.reset();
  stop_error_.reset();
  log_.notice("host_start");
  set_status(VpnStatus::connecting);
  // A weak pointer, so a handler the provider keeps does not keep the runtime alive. The handler
  // only posts, as it may be called on a thread other than the control queue's.
  std::weak_ptr<Runtime> weak = shared_from_this();
  provider_->start_tunnel(std::move(options), [weak](std::optional<Error> error) {
    if (auto self = weak.lock()) self->control_->async([self, error] { self->started(error); });
  });
}

void Runtime::started(std::optional<Error> error) {
  if (phase_ == Phase::stopping) {
    // A start cut short by a stop: its error says why the tunnel never came up.
    if (error && !stop_error_) stop_error_ = error;
    return;
  }
  if (phase_ != Phase::starting) return;
  if (error) {
    log_.error("host_start_failed code=" + std::to_string(error->code));
    phase_ = Phase::stopping;
    return finish(error);
  }
  phase_ = Phase::running;
  connected_date_ms_ = wall_ms();
  set_status(VpnStatus::connected);
}

void Runtime::stop(int reason, std::optional<Error> error) {
  if (phase_ == Phase::idle) {
    broadcast();
    return;
  }
  if (phase_ != Phase::starting && phase_ != Phase::running) return;
  log_.notice("host_stop reason=" + std::to_string(reason));
  phase_ = Phase::stopping;
  stop_error_ = std::move(error);
  set_status(VpnStatus::disconnecting);
  std::weak_ptr<Runtime> weak = shared_from_this();
  // Timer and provider race to call stopped; the first one moves the phase to finished and the
  // other is turned away there.
  stop_timer_ = control_->after(kStopLimit, [weak] {
    if (auto self = weak.lock()) {
      self->log_.error("host_stop_timeout");
      self->stopped();
    }
  });
  provider_->stop_tunnel(reason, [weak] {
    if (auto self = weak.lock()) self->control_->async([self] { self->stopped(); });
  });
}

void Runtime::stopped() {
  if (phase_ != Phase::stopping) return;
  if (stop_timer_) stop_timer_->cancel();
  finish(stop_error_);
}

void Runtime::cancel(std::optional<Error> error) {
  if (error) log_.error("host_cancelled code=" + std::to_string(error->code));
  stop(kStopReasonProvider, std::move(error));
}

// Asked to end by the system (shutdown, logout, kill): a stop, so the
// interface's settings are taken back before the process goes.
void Runtime::terminate() {
  log_.notice("host_terminate");
  // stop would merely broadcast in idle and leave the process waiting for its idle limit, so this
  // case finishes directly.
  if (phase_ == Phase::idle) {
    phase_ = Phase::stopping;
    return finish(std::nullopt);
  }
  stop(kStopReasonUser, std::nullopt);
}

// sigwait needs the signals blocked in every thread, which run_packet_tunnel_provider sees to
// beforehand. The thread is never joined; it holds the runtime weakly between signals.
void Runtime::watch_signals(sigset_t set) {
  std::thread([weak = std::weak_ptr<Runtime>(shared_from_this()), set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      auto self = weak.lock();
      if (!self) return;
      self->control_->async([self] { self->terminate(); });
    }
  }).detach();
}

void Runtime::reasserting(bool on) {
  if (phase_ != Phase::running) return;
  set_status(on ? VpnStatus::reasserting : VpnStatus::connected);
}

// The one way out once run is waiting, whether after a stop, a failed start or idling. The phase
// changes at once, before the host has closed, so starts, stops and timers that run meanwhile
// change nothing.
void Runtime::finish(std::optional<Error> error) {
  phase_ = Phase::finished;
  if (suspend_timer_) suspend_timer_->cancel();
  if (idle_timer_) idle_timer_->cancel();
  std::weak_ptr<Runtime> weak = shared_from_this();
  // The system takes the interface away before it reports the end.
  host_->close([weak, error] {
    if (auto self = weak.lock()) self->control_->async([self, error] { self->finalize(error); });
  });
}

void Runtime::finalize(std::optional<Error> error) {
  last_error_ = std::move(error);
  connected_date_ms_.reset();
  // Written before the report goes out, so a process started in answer to it finds this error.
  // Without one, null replaces what an earlier run left.
  save_last_error();
  // Gone from the file system before anyone hears of the end, so the next
  // start launches a new process instead of talking to this one.
  unlink(args_.socket_path.c_str());
  ::shutdown(listen_fd_, SHUT_RDWR);
  set_status(VpnStatus::disconnected);
  // set_status is silent when the status is disconnected already, as after a malformed start; this
  // report still brings the error to the clients.
  broadcast();
  for (auto& c : clients_) c->shutdown();
  clients_.clear();
  log_.notice("host_finished");
  std::lock_guard lock(done_mu_);
  done_ = true;
  done_cv_.notify_all();
}

void Runtime::set_status(VpnStatus status) {
  if (status == status_) return;
  status_ = status;
  broadcast();
}

// erase gives the next entry, so the loop steps on only after a good send. A client that cannot be
// written to is dropped and the rest still get the line.
void Runtime::broadcast() {
  std::string line = vpn::encode_report(report());
  for (auto it = clients_.begin(); it != clients_.end();) {
    if ((*it)->send(line)) {
      ++it;
    } else {
      (*it)->shutdown();
      it = clients_.erase(it);
    }
  }
}

void Runtime::load_last_error() {
  auto text = fs::read_file(vpn::last_error_file(args_.state_dir, args_.profile_id));
  if (!text) return;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return;
  if (const json::Value* e = json::get_member(*doc, "error")) last_error_ = vpn::error_from_json(*e);
}

void Runtime::save_last_error() {
  json::Value doc{{"error", last_error_ ? vpn::error_to_json(*last_error_) : json::Value(nullptr)}};
  auto w = fs::write_atomic(vpn::last_error_file(args_.state_dir, args_.profile_id), json::write_compact(doc) + "\n",
                            0600);
  if (!w) log_.error("host_last_error_not_saved");
}

// Returns 1 when the setup fails and 0 once the tunnel has ended, with or without an error. The
// order matters: the lock is taken before listen_socket removes a leftover file, and the host is
// made before the provider, which is built on it.
int Runtime::run(const ProviderFactory& make_provider) {
  auto socket_dir = std::filesystem::path(args_.socket_path).parent_path().string();
  if (!vpn::ensure_private_dir(socket_dir) || !vpn::ensure_private_dir(args_.state_dir)) {
    log_.error("host_dirs_unusable");
    return 1;
  }
  // Never closed: the lock goes with the process, however it ends.
  if (vpn::take_tunnel_lock(vpn::tunnel_lock_file(socket_dir, args_.profile_id)) < 0) {
    log_.error("host_already_running");
    return 1;
  }
  load_last_error();
  if (!listen_socket()) {
    if (listen_fd_ >= 0) close(listen_fd_);
    return 1;
  }
  control_ = make_serial_queue("tolvex.provider-host");
  std::weak_ptr<Runtime> weak = shared_from_this();
  Host::Calls calls{
      [weak](std::optional<Error> e) {
        if (auto self = weak.lock()) self->control_->async([self, e] { self->cancel(e); });
      },
      [weak](bool on) {
        if (auto self = weak.lock()) self->control_->async([self, on] { self->reasserting(on); });
      }};
  if (!options_.open_interface) options_.open_interface = system_tunnel_interface(args_.state_dir);
  host_ = std::make_shared<Host>(make_serial_queue("tolvex.provider-settings"), options_.open_interface, calls);
  provider_ = make_provider(host_);
  if (!provider_) {
    log_.error("host_no_provider");
    // No acceptor runs yet and finalize will not be reached, so the socket and its file are taken
    // away here.
    close(listen_fd_);
    unlink(args_.socket_path.c_str());
    return 1;
  }
  log_.notice("host_ready");
  watch_signals(ending_signals());
  std::thread acceptor([this] { accept_loop(); });
  std::promise<void> armed;
  // Timers are made on the queue that owns them. The wait below keeps armed, captured by
  // reference, alive until the task has set it.
  control_->async([this, weak, &armed] {
    idle_timer_ = control_->after(kIdleLimit, [weak] {
      // The acceptor already runs, so a start may be handled before this timer exists to be
      // cancelled; the phase test covers that.
      if (auto self = weak.lock(); self && self->phase_ == Phase::idle) {
        self->log_.notice("host_idle_exit");
        self->phase_ = Phase::stopping;
        self->finish(std::nullopt);
      }
    });
    // A first sample to compare with. The boot clock counts time asleep and the monotonic one does
    // not: over 2 s awake and 600 s asleep they advance by 602 and 2.
    suspend_.observe(clock_ns(CLOCK_BOOTTIME), clock_ns(CLOCK_MONOTONIC));
    suspend_timer_ = control_->repeating(kSuspendCheck, kSuspendCheck, 500ms, [weak] {
      auto self = weak.lock();
      if (!self) return;
      bool slept = self->suspend_.observe(clock_ns(CLOCK_BOOTTIME), clock_ns(CLOCK_MONOTONIC));
      if (slept && (self->phase_ == Phase::starting || self->phase_ == Phase::running)) {
        self->log_.notice("host_wake");
        self->provider_->wake();
      }
    });
    armed.set_value();
  });
  armed.get_future().wait();
  {
    std::unique_lock lock(done_mu_);
    done_cv_.wait(lock, [this] { return done_; });
  }
  acceptor.join();
  // Closed only after the join, so the number cannot be reused under a running accept4.
  close(listen_fd_);
  // The provider goes before the queues it may still post to.
  auto done = std::make_shared<std::promise<void>>();
  // On the control queue, so it follows the tasks already posted there that may use the provider.
  control_->async([self = shared_from_this(), done] {
    self->provider_.reset();
    done->set_value();
  });
  done->get_future().wait();
  return 0;
}

}  // namespace
}  // namespace runtime

int run_packet_tunnel_provider(int argc, char** argv, ProviderFactory make_provider) {
  return run_packet_tunnel_provider(argc, argv, std::move(make_provider), ProviderRuntimeOptions{});
}

// Exit codes: 3 when the owner test refuses, 2 for bad arguments, otherwise what run returns.
int run_packet_tunnel_provider(int argc, char** argv, ProviderFactory make_provider, ProviderRuntimeOptions options) {
  // Before anything is read or opened: a granted copy run by another user
  // does nothing at all.
  const runtime::ExecIdentity self = runtime::this_process();
  if (auto refusal = runtime::owner_refusal(self)) {
    std::fprintf(stderr, "%s\n", refusal->c_str());
    Logger("com.tolvex.mac.kelm", "TunnelAcceptance")
        .error("host_not_owner uid=" + std::to_string(self.real_uid) +
               " owner=" + (self.exe_owner ? std::to_string(*self.exe_owner) : std::string("?")));
    return 3;
  }
  auto args = runtime::parse_args(argc, argv);
  if (!args) {
    Logger(kLogSubsystem, kLogTunnelAcceptance).error("host_bad_arguments");
    return 2;
  }
  // Ending signals are taken by one thread of the runtime; every thread made
  // from here on (the provider's too) inherits the mask.
  sigset_t ending = runtime::ending_signals();
  // Must come before run makes its queues and threads, or those would keep the signals unblocked
  // and one could end the process by its default action.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  auto rt = std::make_shared<runtime::Runtime>(std::move(*args), std::move(options));
  return rt->run(make_provider);
}

}  // namespace tvx::platform
