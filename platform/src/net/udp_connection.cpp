// UdpConnection on a connected UDP socket. One I/O thread per connection
// resolves the host, connects, reads datagrams in batches (recvmmsg) when
// nobody comes back for them (a batch receive made on the queue reads the
// socket itself), sends
// what the queue handed it in batches (sendmmsg) and watches rtnetlink for
// route and link changes. Every callback is posted to the caller's queue, one
// task per batch. Runs of equal-size datagrams leave as one message the kernel
// cuts up (UDP_SEGMENT), and datagrams the kernel merged on the way in
// (UDP_GRO) are cut apart again here.
#include <arpa/inet.h>
#include <linux/udp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "net/unique_fd.h"
#include "platform/buffer_pool.h"
#include "platform/udp_connection.h"

namespace tvx::platform {
namespace {

using net::UniqueFd;

// Datagrams that arrive with no receive outstanding wait here; the oldest go
// first beyond this many.
constexpr std::size_t kInboxLimit = 1024;
constexpr std::size_t kMaxDatagram = 65536;
// Datagrams per recvmmsg/sendmmsg call, and at most handed over per batch.
constexpr std::size_t kIoBatch = 32;
constexpr std::size_t kMaxHandOver = 256;
// What one task of the queue sent at most goes out from the queue's own
// thread when the I/O thread sends nothing then: no wake-up for a lone
// datagram. Longer runs go to the I/O thread, beside the queue's next work.
constexpr std::size_t kInlineSends = 8;
// Room for bursts: a pump drains a whole FEC group at once, and the peer's
// bursts arrive while the queue is busy.
constexpr int kSocketBuffer = 4 << 20;
// One segmented send: the kernel takes at most 64 segments and a message
// must stay an IP datagram's size.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
constexpr std::size_t kSegmentControl = CMSG_SPACE(sizeof(std::uint16_t));
constexpr std::size_t kGroControl = CMSG_SPACE(sizeof(int));

Error cancelled_error() {
  Error e = posix_error(ECANCELED);
  e.domain = kPlatformErrorDomain;
  return e;
}

bool is_path_error(int err) { return err == ENETUNREACH || err == EHOSTUNREACH || err == EADDRNOTAVAIL; }

// Errors a connected UDP socket reports for ICMP replies to earlier
// datagrams: they concern one datagram, not the socket.
bool is_datagram_error(int err) {
  return err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH || err == EHOSTDOWN || err == EMSGSIZE ||
         err == EPROTO || err == ENOPROTOOPT;
}

bool transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ENOBUFS; }

// What the kernel answers a segmented message it cannot send as such (a
// segment past the path's MTU, a device or path without the offload).
bool segmentation_refused(int err) { return err == EINVAL || err == EIO || err == ENOPROTOOPT || err == EMSGSIZE; }

// A kernel that knows the option also honours its control message; one that
// does not would send the whole run as one datagram.
bool can_segment(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &v, &len) == 0;
}

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

// The source address a datagram to `peer` would leave from now, or nullopt
// without a route: a fresh socket's connect() does the lookup a send would.
std::optional<sockaddr_storage> route_source(const sockaddr_storage& peer, socklen_t len) {
  UniqueFd s(::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return std::nullopt;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&peer), len) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  return local;
}

using InboxEntry = UdpConnection::Received;

// Privileged processes get the full size past the system's limit; others get
// what the limit allows.
void size_buffer(int fd, int force_option, int option) {
  const int want = kSocketBuffer;
  if (::setsockopt(fd, SOL_SOCKET, force_option, &want, sizeof want) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, option, &want, sizeof want);
}

struct Receiver {
  UdpConnection::ReceiveHandler one;
  UdpConnection::BatchReceiveHandler batch;
};

struct PendingSend {
  Bytes datagram;
  UdpConnection::SendHandler handler;
};

// Datagrams [first, first + count) of a batch as one message; segment 0 for
// a plain one.
struct OutMessage {
  std::size_t first = 0;
  std::size_t count = 0;
  std::uint16_t segment = 0;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

  void set_state_handler(UdpConnection::StateHandler h) {
    std::lock_guard lock(mu_);
    state_handler_ = std::move(h);
  }

  void start(std::shared_ptr<Queue> queue) {
    std::lock_guard lock(mu_);
    if (queue_ || cancelled_ || !queue) return;
    queue_ = std::move(queue);
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) {
      fail_locked(posix_error(errno));
      return;
    }
    set_state_locked(ConnectionState::preparing);
    try {
      std::thread([self = shared_from_this()] {
        pthread_setname_np(pthread_self(), "tvx-udp-io");
        self->run();
      }).detach();
    } catch (const std::system_error& e) {
      fail_locked(posix_error(e.code().value()));
    }
  }

  void receive_message(UdpConnection::ReceiveHandler h) {
    std::unique_lock lock(mu_);
    if (cancelled_ && !queue_) {
      lock.unlock();
      return h(std::nullopt, cancelled_error());
    }
    if (cancelled_) return post_receive_locked(std::move(h), {std::nullopt, cancelled_error()});
    if (!inbox_.empty()) {
      InboxEntry e = std::move(inbox_.front());
      inbox_.pop_front();
      return post_receive_locked(std::move(h), std::move(e));
    }
    if (state_ == ConnectionState::failed) return post_receive_locked(std::move(h), {std::nullopt, last_error_});
    receivers_.push_back({std::move(h), {}});
    arm_locked();
  }

  void receive_messages(UdpConnection::BatchReceiveHandler h) {
    std::unique_lock lock(mu_);
    if (cancelled_ && !queue_) {
      lock.unlock();
      return h(one_entry({std::nullopt, cancelled_error()}));
    }
    if (cancelled_) return post_batch_locked(std::move(h), one_entry({std::nullopt, cancelled_error()}));
    if (!inbox_.empty()) {
      std::vector<InboxEntry> batch;
      take_from_inbox_locked(batch);
      return post_batch_locked(std::move(h), std::move(batch));
    }
    if (state_ == ConnectionState::failed) return post_batch_locked(std::move(h), one_entry({std::nullopt, last_error_}));
    receivers_.push_back({{}, std::move(h)});
    if (connected_ && !reading_ && queue_->is_current()) {
      // The queue's thread is awake: it reads what is waiting itself, and
      // the I/O thread sleeps on. In a stream the queue comes back for more
      // before the socket runs dry, and no thread wakes another.
      lock.unlock();
      return read_datagrams(false);
    }
    arm_locked();
  }

  void send(Bytes datagram, UdpConnection::SendHandler h) { send_all(&datagram, 1, std::move(h)); }

  void send_batch(std::vector<Bytes>& datagrams, UdpConnection::SendHandler h) {
    send_all(datagrams.data(), datagrams.size(), std::move(h));
    datagrams.clear();
  }

  std::size_t queued_sends() const {
    std::lock_guard lock(mu_);
    return sends_.size();
  }

  void when_sends_below(std::size_t count, std::function<void()> h) {
    std::unique_lock lock(mu_);
    if (!queue_) {
      // Never started: nothing is sent, nothing waits to be.
      lock.unlock();
      h();
      return;
    }
    drained_ = std::move(h);
    drain_below_ = count;
    check_drained_locked();
  }

  // Datagrams [d, d + n) in order, the handler on the last.
  void send_all(Bytes* d, std::size_t n, UdpConnection::SendHandler h) {
    std::unique_lock lock(mu_);
    if (n == 0) {
      // Nothing to send: the handler answers at once (a kept error included).
      if (!queue_) {
        lock.unlock();
        if (h) h(std::nullopt);
        return;
      }
      return post_send_locked(std::move(h), std::nullopt);
    }
    std::optional<Error> refused;
    if (cancelled_) {
      refused = cancelled_error();
    } else if (state_ == ConnectionState::failed) {
      refused = last_error_;
    } else if (!connected_ && state_ == ConnectionState::waiting) {
      refused = posix_error(ENETUNREACH);
    }
    if (refused) {
      if (queue_) return post_send_locked(std::move(h), std::move(refused));
      // Never started: no queue to run the handler on.
      lock.unlock();
      if (h) h(std::move(refused));
      return;
    }
    // Before the connection is ready they go out once it is. After, the I/O
    // thread sends what gathered meanwhile, together; while the socket is
    // full it sends them as room appears.
    for (std::size_t i = 0; i + 1 < n; ++i) sends_.push_back({std::move(d[i]), {}});
    sends_.push_back({std::move(d[n - 1]), std::move(h)});
    if (!connected_) return;
    if (queue_->is_current()) return post_queue_flush_locked();
    // From elsewhere nothing gathers: out at once.
    lock.unlock();
    flush();
  }

  void cancel() {
    std::unique_lock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    state_ = ConnectionState::cancelled;
    auto receivers = std::move(receivers_);
    auto sends = std::move(sends_);
    receivers_.clear();
    sends_.clear();
    inbox_.clear();
    wake_locked();
    auto drained = std::exchange(drained_, nullptr);
    if (!queue_) {
      // Never started: there is no queue to run the handlers on.
      lock.unlock();
      for (auto& r : receivers) {
        if (r.one) {
          r.one(std::nullopt, cancelled_error());
        } else {
          r.batch(one_entry({std::nullopt, cancelled_error()}));
        }
      }
      for (auto& s : sends) {
        if (s.handler) s.handler(cancelled_error());
      }
      if (drained) drained();
      return;
    }
    post_state_locked(ConnectionState::cancelled);
    if (drained) queue_->async(std::move(drained));
    for (auto& r : receivers) post_receiver_locked(std::move(r), {std::nullopt, cancelled_error()});
    post_sends_locked(std::move(sends), cancelled_error());
  }

  std::optional<Error> last_error() const {
    std::lock_guard lock(mu_);
    return last_error_;
  }

  std::optional<std::string> remote_address() const {
    std::lock_guard lock(mu_);
    if (peer_len_ == 0) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = "";
    const void* a = peer_.ss_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(peer_).sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(peer_).sin6_addr);
    if (!::inet_ntop(peer_.ss_family, a, text, sizeof text)) return std::nullopt;
    return std::string(text);
  }

 private:
  // The I/O thread.
  void run() {
    if (!resolve()) return;
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      fd_.reset(::socket(peer_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd_) return fail_locked(posix_error(errno));
      size_buffer(fd_.get(), SO_RCVBUFFORCE, SO_RCVBUF);
      size_buffer(fd_.get(), SO_SNDBUFFORCE, SO_SNDBUF);
      segment_ = can_segment(fd_.get());
      readable_.reset(::epoll_create1(EPOLL_CLOEXEC));
      if (!readable_) return fail_locked(posix_error(errno));
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      if (::epoll_ctl(readable_.get(), EPOLL_CTL_ADD, fd_.get(), &ev) != 0) return fail_locked(posix_error(errno));
      armed_ = true;
      slots_ = std::make_unique<RecvSlots>();
      // Without it every datagram arrives on its own, as before.
      const int on = 1;
      (void)::setsockopt(fd_.get(), IPPROTO_UDP, UDP_GRO, &on, sizeof on);
      watch_routes();
      try_connect_locked();
      if (state_ == ConnectionState::failed) return;
    }
    loop();
  }

  bool resolve() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port_);
    const int rc = ::getaddrinfo(host_.c_str(), service.c_str(), &hints, &res);
    const int err = errno;
    std::lock_guard lock(mu_);
    if (cancelled_) {
      if (rc == 0) ::freeaddrinfo(res);
      return false;
    }
    if (rc != 0) {
      if (rc == EAI_SYSTEM) {
        fail_locked(posix_error(err));
      } else {
        fail_locked(Error{kResolverErrorDomain, rc, ::gai_strerror(rc)});
      }
      return false;
    }
    std::memcpy(&peer_, res->ai_addr, res->ai_addrlen);
    peer_len_ = res->ai_addrlen;
    ::freeaddrinfo(res);
    return true;
  }

  // Without a netlink socket the connection still works; it only notices a
  // lost path through send errors.
  void watch_routes() {
    netlink_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!netlink_) return;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
    if (::bind(netlink_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) netlink_.reset();
  }

  void try_connect_locked() {
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&peer_), peer_len_) == 0) {
      connected_ = true;
      become_ready_locked();
      return;
    }
    const int err = errno;
    if (is_path_error(err)) {
      last_error_ = posix_error(err);
      set_state_locked(ConnectionState::waiting);
    } else {
      fail_locked(posix_error(err));
    }
  }

  void become_ready_locked() {
    last_error_.reset();
    set_state_locked(ConnectionState::ready);
    post_flush_locked();
  }

  void loop() {
    for (;;) {
      pollfd fds[4];
      nfds_t n = 0;
      {
        std::lock_guard lock(mu_);
        if (cancelled_ || state_ == ConnectionState::failed) return;
        fds[n++] = {wake_.get(), POLLIN, 0};
        // Arrivals, while the socket is armed for them (arm_locked()).
        fds[n++] = {readable_.get(), POLLIN, 0};
        // A full socket: wait for room, then send what is waiting from here.
        fds[n++] = {send_blocked_ ? fd_.get() : -1, POLLOUT, 0};
        if (netlink_) fds[n++] = {netlink_.get(), POLLIN, 0};
      }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        std::lock_guard lock(mu_);
        return fail_locked(posix_error(errno));
      }
      bool flush_wanted = false;
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        while (::read(wake_.get(), &v, sizeof v) > 0) {
        }
        std::lock_guard lock(mu_);
        flush_wanted = std::exchange(flush_posted_, false);
      }
      if (flush_wanted) flush();
      if (n > 3 && fds[3].revents) on_route_change();
      if (fds[1].revents & POLLIN) {
        // Takes the event, which disarms the socket until armed again.
        epoll_event ev;
        (void)::epoll_wait(readable_.get(), &ev, 1, 0);
        read_datagrams(true);
      }
      // An error waiting on a full socket goes to the next send, which the
      // flush makes at once.
      if (fds[2].revents & (POLLOUT | POLLERR)) {
        {
          std::lock_guard lock(mu_);
          send_blocked_ = false;
        }
        flush();
      }
    }
  }

  // Receive buffers for one recvmmsg: never touched beyond what arrives, so
  // only the pages datagrams land in are ever committed.
  struct RecvSlots {
    std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[kIoBatch * kMaxDatagram]};
    mmsghdr msgs[kIoBatch];
    iovec iov[kIoBatch];
    alignas(cmsghdr) std::uint8_t control[kIoBatch][kGroControl];
    RecvSlots() {
      for (std::size_t i = 0; i < kIoBatch; ++i) {
        iov[i] = {bytes.get() + i * kMaxDatagram, kMaxDatagram};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
    }
    // The kernel shortens each control length to what it wrote.
    void arm() {
      for (std::size_t i = 0; i < kIoBatch; ++i) {
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof control[i];
      }
    }
    // The size of the datagrams the kernel merged into slot i, 0 for one.
    std::size_t segment(std::size_t i) {
      msghdr& h = msgs[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level != IPPROTO_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        return size > 0 ? static_cast<std::size_t>(size) : 0;
      }
      return 0;
    }
  };

  // The datagrams slot i holds: several of `segment` bytes (the last may be
  // shorter) when the kernel merged them.
  static std::size_t datagrams_in(RecvSlots& slots, std::size_t i) {
    const std::size_t len = slots.msgs[i].msg_len;
    const std::size_t seg = slots.segment(i);
    if (seg == 0 || seg >= len) return 1;
    return (len + seg - 1) / seg;
  }

  // Slot i's datagrams in order, each copied into the next of `buffers`
  // (the pool's, handed back by whoever consumes the bytes).
  static void split_slot(RecvSlots& slots, std::size_t i, std::vector<Bytes>& buffers, std::size_t& next,
                         std::vector<InboxEntry>& got) {
    const std::uint8_t* b = slots.bytes.get() + i * kMaxDatagram;
    const std::size_t len = slots.msgs[i].msg_len;
    const std::size_t seg = slots.segment(i);
    const auto put = [&](const std::uint8_t* from, std::size_t n) {
      Bytes& d = buffers[next++];
      d.assign(from, from + n);
      got.push_back({std::move(d), std::nullopt});
    };
    if (seg == 0 || seg >= len) return put(b, len);
    for (std::size_t at = 0; at < len; at += seg) put(b + at, std::min(seg, len - at));
  }

  // Reads the socket until it runs dry or a batch receiver got what was
  // read (it comes back for more, and reads then), on the I/O thread after
  // an arrival (`disarmed`: the event that woke it disarmed the socket) or
  // on the queue's thread for its receive. One thread reads at a time, so
  // the order holds; a socket found dry is armed again, so an arrival wakes
  // the I/O thread only while nobody comes back for it.
  void read_datagrams(bool disarmed) {
    {
      std::lock_guard lock(mu_);
      if (disarmed) armed_ = false;
      // The other reader arms the socket when it is done.
      if (reading_ || cancelled_) return;
      reading_ = true;
    }
    RecvSlots& slots = *slots_;
    std::vector<Bytes> buffers;
    for (;;) {
      slots.arm();
      const int r = ::recvmmsg(fd_.get(), slots.msgs, kIoBatch, MSG_DONTWAIT, nullptr);
      const int err = errno;
      std::vector<InboxEntry> got;
      if (r > 0) {
        // One take from the pool for the whole batch: one lock, and a steady
        // stream reuses the buffers the session gave back.
        std::size_t count = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(r); ++i) count += datagrams_in(slots, i);
        buffers.clear();
        packet_buffers().take(count, buffers);
        got.reserve(count);
        std::size_t next = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(r); ++i) split_slot(slots, i, buffers, next, got);
      }
      std::unique_lock lock(mu_);
      if (cancelled_) {
        reading_ = false;
        return;
      }
      bool dry = false;
      bool served = false;
      if (r > 0) {
        std::vector<Task> handed;
        deferred_ = &handed;
        served = deliver_locked(std::move(got));
        deferred_ = nullptr;
        const std::shared_ptr<Queue> queue = queue_;
        lock.unlock();
        // Out of the lock: an idle queue runs them right here. A receive
        // made meanwhile finds the socket being read, and waits in line.
        for (Task& t : handed) queue->run_or_async(std::move(t));
        lock.lock();
        if (cancelled_) {
          reading_ = false;
          return;
        }
        // A short batch emptied the socket.
        dry = static_cast<std::size_t>(r) < kIoBatch;
      } else if (r == 0 || err == EAGAIN || err == EWOULDBLOCK || !connected_) {
        dry = true;
      } else if (err == EINTR) {
        continue;
      } else if (is_datagram_error(err)) {
        std::vector<InboxEntry> e;
        e.push_back({std::nullopt, posix_error(err)});
        deliver_locked(std::move(e));
        continue;
      } else {
        reading_ = false;
        return fail_locked(posix_error(err));
      }
      if (served && receivers_.empty()) {
        reading_ = false;
        return;
      }
      if (dry) {
        reading_ = false;
        arm_locked();
        return;
      }
    }
  }

  // The I/O thread is woken by the next arrival (at once when one waits).
  void arm_locked() {
    if (armed_ || reading_ || !readable_) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    if (::epoll_ctl(readable_.get(), EPOLL_CTL_MOD, fd_.get(), &ev) == 0) armed_ = true;
  }

  void on_route_change() {
    char buf[8192];
    for (;;) {
      const ssize_t r = ::recv(netlink_.get(), buf, sizeof buf, MSG_DONTWAIT);
      // ENOBUFS: events were lost; the lookup below covers them.
      if (r < 0 && errno != EINTR && errno != ENOBUFS) break;
      if (r == 0) break;
    }
    std::lock_guard lock(mu_);
    if (cancelled_ || state_ == ConnectionState::failed) return;
    const bool has_route = path_usable_locked();
    if (state_ == ConnectionState::ready && !has_route) {
      last_error_ = posix_error(ENETUNREACH);
      set_state_locked(ConnectionState::waiting);
    } else if (state_ == ConnectionState::waiting && has_route) {
      if (connected_) {
        become_ready_locked();
      } else {
        try_connect_locked();
      }
    }
  }

  // A route to the peer exists and, once connected, still leaves from the
  // socket's own address (a socket whose address went away stays unusable).
  bool path_usable_locked() const {
    auto src = route_source(peer_, peer_len_);
    if (!src) return false;
    if (!connected_) return true;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    return same_address(*src, local);
  }

  // Once the queue's task that sent is over: a few datagrams go out from
  // the queue's thread at once, more from the I/O thread.
  void post_queue_flush_locked() {
    if (queue_flush_posted_) return;
    queue_flush_posted_ = true;
    queue_->async([self = shared_from_this()] { self->flush_on_queue(); });
  }

  void flush_on_queue() {
    {
      std::lock_guard lock(mu_);
      queue_flush_posted_ = false;
      if (sends_.size() > kInlineSends || flushing_ || flush_posted_ || send_blocked_) return post_flush_locked();
    }
    flush();
  }

  // The I/O thread sends what gathered, so the syscalls run beside the
  // queue's next task; one wake per gathering, none while the socket is full
  // (the I/O thread then flushes once there is room).
  void post_flush_locked() {
    if (flush_posted_ || send_blocked_ || sends_.empty() || !connected_) return;
    flush_posted_ = true;
    wake_locked();
  }

  // Sends what is waiting, in order, until the socket is full; the
  // completions go to the queue as one task. One flush runs at a time, so
  // the order holds.
  void flush() {
    Completions done;
    std::vector<Bytes> spent;
    {
      std::unique_lock lock(mu_);
      if (flushing_ || cancelled_ || !connected_ || state_ == ConnectionState::failed) return;
      flushing_ = true;
      mmsghdr msgs[kIoBatch];
      OutMessage plan[kIoBatch];
      alignas(cmsghdr) std::uint8_t control[kIoBatch][kSegmentControl];
      std::vector<iovec> iov;
      // The error of a refused segmented run, tried once more as it was: a
      // connected socket reports an ICMP error about an earlier datagram
      // (EMSGSIZE from a hop it was too big for) to whatever send comes
      // next, so only a second refusal of the same run is about segmenting.
      int refused = 0;
      while (!sends_.empty() && !send_blocked_) {
        // Taken out so the syscall runs without the lock; new sends queue
        // behind them meanwhile.
        std::deque<PendingSend> batch;
        const std::size_t n = take_messages_locked(batch, plan);
        lock.unlock();
        // What the last call sent goes back now: a stream that keeps this
        // loop going would otherwise hold every datagram it ever sent.
        packet_buffers().give(spent);
        iov.resize(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) iov[i] = {batch[i].datagram.data(), batch[i].datagram.size()};
        for (std::size_t m = 0; m < n; ++m) {
          msgs[m] = {};
          msgs[m].msg_hdr.msg_iov = &iov[plan[m].first];
          msgs[m].msg_hdr.msg_iovlen = plan[m].count;
          if (plan[m].segment == 0) continue;
          msgs[m].msg_hdr.msg_control = control[m];
          msgs[m].msg_hdr.msg_controllen = sizeof control[m];
          cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
          c->cmsg_level = IPPROTO_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          std::memcpy(CMSG_DATA(c), &plan[m].segment, sizeof plan[m].segment);
        }
        int r;
        do {
          r = ::sendmmsg(fd_.get(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (r < 0 && errno == EINTR);
        const int err = errno;
        lock.lock();
        std::size_t sent = 0;
        for (int m = 0; m < r; ++m) sent += plan[m].count;
        for (std::size_t i = 0; i < sent; ++i) {
          // It went the second time: the first answer was an earlier
          // datagram's error, which the next send reports.
          std::optional<Error> e;
          if (i == 0 && refused != 0) e = posix_error(refused);
          complete_locked(std::move(batch[i].handler), std::move(e), done);
          spent.push_back(std::move(batch[i].datagram));
        }
        if (r > 0) refused = 0;
        if (r < 0 && plan[0].segment != 0 && segmentation_refused(err) && refused == 0) {
          refused = err;
        } else if (r < 0 && plan[0].segment != 0 && segmentation_refused(err)) {
          // This path takes no segmented sends: the same datagrams go
          // plainly, now and from here on.
          segment_ = false;
          refused = 0;
        } else if (r < 0 && !transient(err)) {
          // The first datagram is refused: it alone gets the error.
          // EHOSTUNREACH also follows a failed neighbour lookup; only a send
          // with no usable path means the path is gone.
          if (is_path_error(err) && state_ == ConnectionState::ready && !path_usable_locked()) {
            last_error_ = posix_error(err);
            set_state_locked(ConnectionState::waiting);
          }
          complete_locked(std::move(batch[0].handler), posix_error(err), done);
          spent.push_back(std::move(batch[0].datagram));
          sent = 1;
          refused = 0;
        } else if (r < 0) {
          send_blocked_ = true;
          wake_locked();
        }
        // What did not go out goes back in front, in order.
        for (std::size_t i = batch.size(); i-- > sent;) sends_.push_front(std::move(batch[i]));
        check_drained_locked();
        if (cancelled_ || state_ == ConnectionState::failed) {
          // Put back after the cancel or failure took the others: the same end.
          post_sends_locked(std::move(sends_), cancelled_ ? cancelled_error() : last_error_);
          sends_.clear();
          break;
        }
        // Answered per call, not once the stream pauses.
        post_completions_locked(done);
      }
      flushing_ = false;
      post_completions_locked(done);
    }
    // The bytes went to the kernel: the buffers serve the next packets.
    packet_buffers().give(spent);
  }

  using Completions = std::vector<std::pair<UdpConnection::SendHandler, std::optional<Error>>>;

  // Caller holds mu_. The answers go to the queue as one task, in order.
  void post_completions_locked(Completions& done) {
    if (done.empty()) return;
    queue_->async([done = std::move(done)]() mutable {
      for (auto& [h, e] : done) h(std::move(e));
    });
    done.clear();
  }

  // Caller holds mu_. A flow that ended sends nothing more: its handler goes too.
  void check_drained_locked() {
    if (!drained_) return;
    if (sends_.size() >= drain_below_ && !cancelled_ && state_ != ConnectionState::failed) return;
    queue_->async(std::exchange(drained_, nullptr));
  }

  // A send without a handler reports nothing; the first error among such
  // sends is kept and goes to the next completion there is, in place of its
  // own answer: no error is dropped, none is reported late as a success.
  void complete_locked(UdpConnection::SendHandler h, std::optional<Error> e, Completions& done) {
    if (!h) {
      if (e && !kept_error_) kept_error_ = std::move(e);
      return;
    }
    if (kept_error_) e = std::exchange(kept_error_, std::nullopt);
    done.emplace_back(std::move(h), std::move(e));
  }

  // Moves up to kIoBatch messages' datagrams from the front of sends_ into
  // `batch` and answers how many messages `plan` holds. A message is one
  // datagram, or (while segmenting works) a run of datagrams of one size
  // whose last may be shorter.
  std::size_t take_messages_locked(std::deque<PendingSend>& batch, OutMessage* plan) {
    std::size_t n = 0;
    while (!sends_.empty() && n < kIoBatch) {
      OutMessage& m = plan[n++];
      m = {batch.size(), 1, 0};
      const std::size_t size = sends_.front().datagram.size();
      batch.push_back(std::move(sends_.front()));
      sends_.pop_front();
      if (!segment_ || size == 0) continue;
      std::size_t bytes = size;
      while (!sends_.empty() && m.count < kMaxSegments) {
        const std::size_t next = sends_.front().datagram.size();
        if (next == 0 || next > size || bytes + next > kMaxSegmentedBytes) break;
        batch.push_back(std::move(sends_.front()));
        sends_.pop_front();
        ++m.count;
        bytes += next;
        if (next < size) break;  // a shorter one ends its run
      }
      if (m.count > 1) m.segment = static_cast<std::uint16_t>(size);
    }
    return n;
  }

  // True when a batch receiver got some of `got`.
  bool deliver_locked(std::vector<InboxEntry> got) {
    bool served = false;
    std::size_t at = 0;
    while (at < got.size() && !receivers_.empty()) {
      Receiver r = std::move(receivers_.front());
      receivers_.pop_front();
      if (r.one) {
        post_receive_locked(std::move(r.one), std::move(got[at++]));
        continue;
      }
      if (at == 0 && got.size() <= kMaxHandOver &&
          std::none_of(got.begin(), got.end() - 1, [](const InboxEntry& e) { return e.error.has_value(); })) {
        // All of it for this receiver: the list itself goes, as read.
        post_batch_locked(std::move(r.batch), std::move(got));
        return true;
      }
      std::vector<InboxEntry> batch;
      while (at < got.size() && batch.size() < kMaxHandOver) {
        const bool error = got[at].error.has_value();
        batch.push_back(std::move(got[at++]));
        if (error) break;  // an error ends its batch
      }
      post_batch_locked(std::move(r.batch), std::move(batch));
      served = true;
    }
    for (; at < got.size(); ++at) {
      inbox_.push_back(std::move(got[at]));
      if (inbox_.size() > kInboxLimit) inbox_.pop_front();
    }
    return served;
  }

  void take_from_inbox_locked(std::vector<InboxEntry>& batch) {
    while (!inbox_.empty() && batch.size() < kMaxHandOver) {
      const bool error = inbox_.front().error.has_value();
      batch.push_back(std::move(inbox_.front()));
      inbox_.pop_front();
      if (error) break;
    }
  }

  static std::vector<InboxEntry> one_entry(InboxEntry e) {
    std::vector<InboxEntry> v;
    v.push_back(std::move(e));
    return v;
  }

  void fail_locked(Error e) {
    last_error_ = e;
    set_state_locked(ConnectionState::failed);
    for (auto& r : receivers_) post_receiver_locked(std::move(r), {std::nullopt, e});
    post_sends_locked(std::move(sends_), e);
    receivers_.clear();
    sends_.clear();
    check_drained_locked();
  }

  // States are reported only on change.
  void set_state_locked(ConnectionState s) {
    if (state_ == s || cancelled_) return;
    state_ = s;
    post_state_locked(s);
  }

  void post_state_locked(ConnectionState s) {
    queue_->async([self = shared_from_this(), s] {
      UdpConnection::StateHandler h;
      {
        std::lock_guard lock(self->mu_);
        if (self->cancel_reported_) return;
        if (s == ConnectionState::cancelled) {
          self->cancel_reported_ = true;
        } else if (self->cancelled_) {
          return;
        }
        h = self->state_handler_;
      }
      if (h) h(s);
    });
  }

  // A handler whose delivery was posted before a cancel gets the cancel error
  // instead: nothing but the cancelled state and errors follow a cancel.
  // Posts to the queue, or, while the I/O thread hands over what it read,
  // into its list for after the lock.
  void post_locked(Task t) {
    if (deferred_) {
      deferred_->push_back(std::move(t));
    } else {
      queue_->async(std::move(t));
    }
  }

  void post_receive_locked(UdpConnection::ReceiveHandler h, InboxEntry e) {
    post_locked([self = shared_from_this(), h = std::move(h), e = std::move(e)]() mutable {
      bool cancelled;
      {
        std::lock_guard lock(self->mu_);
        cancelled = self->cancelled_;
      }
      if (cancelled) {
        h(std::nullopt, cancelled_error());
      } else {
        h(std::move(e.content), std::move(e.error));
      }
    });
  }

  void post_batch_locked(UdpConnection::BatchReceiveHandler h, std::vector<InboxEntry> batch) {
    post_locked([self = shared_from_this(), h = std::move(h), batch = std::move(batch)]() mutable {
      bool cancelled;
      {
        std::lock_guard lock(self->mu_);
        cancelled = self->cancelled_;
      }
      if (cancelled) {
        h(one_entry({std::nullopt, cancelled_error()}));
      } else {
        h(std::move(batch));
      }
    });
  }

  void post_receiver_locked(Receiver r, InboxEntry e) {
    if (r.one) return post_receive_locked(std::move(r.one), std::move(e));
    post_batch_locked(std::move(r.batch), one_entry(std::move(e)));
  }

  void post_send_locked(UdpConnection::SendHandler h, std::optional<Error> e) {
    Completions done;
    complete_locked(std::move(h), std::move(e), done);
    if (done.empty()) return;
    queue_->async([h = std::move(done[0].first), e = std::move(done[0].second)] { h(e); });
  }

  // Many completions with one error, as one task.
  void post_sends_locked(std::deque<PendingSend> sends, const std::optional<Error>& e) {
    Completions done;
    for (auto& s : sends) complete_locked(std::move(s.handler), e, done);
    post_completions_locked(done);
  }

  void wake_locked() {
    if (!wake_) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof one);
  }

  const std::string host_;
  const std::uint16_t port_;

  mutable std::mutex mu_;
  std::shared_ptr<Queue> queue_;
  // Runs once fewer than drain_below_ datagrams wait (when_sends_below).
  std::function<void()> drained_;
  std::size_t drain_below_ = 0;
  UdpConnection::StateHandler state_handler_;
  ConnectionState state_ = ConnectionState::setup;
  bool cancelled_ = false;
  bool cancel_reported_ = false;
  bool connected_ = false;
  std::optional<Error> last_error_;
  std::deque<Receiver> receivers_;
  std::deque<InboxEntry> inbox_;
  std::deque<PendingSend> sends_;
  std::optional<Error> kept_error_;  // the first error of a send without a handler, not yet reported
  bool flush_posted_ = false;
  bool queue_flush_posted_ = false;
  // Set by the I/O thread while it hands received datagrams over.
  std::vector<Task>* deferred_ = nullptr;
  bool flushing_ = false;
  bool send_blocked_ = false;  // the socket took no more; the I/O thread waits for room
  bool segment_ = false;       // runs of equal-size datagrams go as one segmented message
  // The socket's arrivals wake the I/O thread through `readable_` while
  // armed; one thread at a time reads into `slots_`.
  bool armed_ = false;
  bool reading_ = false;
  std::unique_ptr<RecvSlots> slots_;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
  // Closed with the core, never by the I/O thread: a send racing its exit
  // must not hit a reused descriptor.
  UniqueFd fd_;
  UniqueFd netlink_;
  UniqueFd wake_;
  UniqueFd readable_;
};

class SystemUdpConnection : public UdpConnection {
 public:
  SystemUdpConnection(std::string host, std::uint16_t port)
      : core_(std::make_shared<Core>(std::move(host), port)) {}
  ~SystemUdpConnection() override { core_->cancel(); }

  void set_state_handler(StateHandler handler) override { core_->set_state_handler(std::move(handler)); }
  void start(std::shared_ptr<Queue> queue) override { core_->start(std::move(queue)); }
  void receive_message(ReceiveHandler handler) override { core_->receive_message(std::move(handler)); }
  void receive_messages(BatchReceiveHandler handler) override { core_->receive_messages(std::move(handler)); }
  void send(Bytes datagram, SendHandler handler) override { core_->send(std::move(datagram), std::move(handler)); }
  void send_batch(std::vector<Bytes>& datagrams, SendHandler handler) override {
    core_->send_batch(datagrams, std::move(handler));
  }
  std::size_t queued_sends() const override { return core_->queued_sends(); }
  void when_sends_below(std::size_t count, std::function<void()> handler) override {
    core_->when_sends_below(count, std::move(handler));
  }
  void cancel() override { core_->cancel(); }
  std::optional<Error> last_error() const override { return core_->last_error(); }
  std::optional<std::string> remote_address() const override { return core_->remote_address(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

UdpConnector system_udp_connector() {
  return [](const std::string& host, std::uint16_t port) -> std::shared_ptr<UdpConnection> {
    return std::make_shared<SystemUdpConnection>(host, port);
  };
}

}  // namespace tvx::platform
