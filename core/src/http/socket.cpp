/*
 * Opens a non-blocking TCP connection and moves bytes over it under shared time bounds.
 * connect_tcp resolves the host, and connect_first connects to one address and returns the socket
 * together with its IoLimits. TcpStream then sends and receives through within, which tries the
 * call first and waits in poll only when it would block. Failures travel in errno until they
 * become a Result, so nothing may change errno in between.
 */
#include "http/socket.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace tvx::http {
namespace {

// Waits for a non-blocking connect to finish; 0 or an errno.
int finish_connect(int fd, const IoLimits& limits) {
  if (int err = wait_ready(fd, POLLOUT, limits); err != 0) return err;
  int err = 0;
  socklen_t len = sizeof err;
  // Poll also reports a socket as writable when its connect has failed, so the outcome has to be
  // read from SO_ERROR.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
  return err;
}

}  // namespace

// A steady clock keeps changes to the system time from moving the deadline.
IoLimits::IoLimits(std::chrono::nanoseconds step, std::chrono::nanoseconds budget)
    : step_(step), deadline_(std::chrono::steady_clock::now() + budget) {}

// With a step of 10 s and 3 s left the wait is 3 s. With 0.4 ms left it is 1 ms; rounding down
// would give 0, which wait_ready takes as a timeout.
std::chrono::milliseconds IoLimits::next_wait() const {
  auto left = std::min<std::chrono::nanoseconds>(step_, deadline_ - std::chrono::steady_clock::now());
  if (left <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds::zero();
  // Rounded up, so a wait never ends before its bound.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

int wait_ready(int fd, short events, const IoLimits& limits) {
  while (true) {
    auto wait = limits.next_wait();
    if (wait.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    // Poll takes an int, so the wait is capped at 2^30 ms, about 12 days.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait.count(), 1 << 30)));
    if (rc < 0) {
      // The next round asks for a new wait: the step starts afresh after a signal, but the
      // deadline stays where it was.
      if (errno == EINTR) continue;
      return errno;
    }
    if (rc == 0) return ETIMEDOUT;  // the step or the deadline, whichever came first
    return 0;                       // ready, or an error the next call reports
  }
}

namespace {

// Runs one non-blocking socket call, waiting for `events` within the limits
// while it would block.
template <class Call>
ssize_t within(int fd, short events, const IoLimits& limits, Call call) {
  while (true) {
    ssize_t n = call();
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (int err = wait_ready(fd, events, limits); err != 0) {
      // wait_ready returns its error, so it is stored in errno for callers to read a timeout like
      // any failed call.
      errno = err;
      return -1;
    }
  }
}

}  // namespace

ssize_t send_within(int fd, const char* data, std::size_t n, const IoLimits& limits) {
  return within(fd, POLLOUT, limits, [&] { return ::send(fd, data, n, MSG_NOSIGNAL); });
}

ssize_t recv_within(int fd, char* buf, std::size_t n, const IoLimits& limits) {
  return within(fd, POLLIN, limits, [&] { return ::recv(fd, buf, n, 0); });
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test, self-assignment would close the descriptor and then lose it.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type and protocol keeps the resolver from listing the same address once for
  // each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // For this code the real cause is in errno, not in the resolver's own error text.
    if (rc == EAI_SYSTEM) return fail(text::last_os_error());
    return fail(std::string(::gai_strerror(rc)));
  }
  std::vector<Address> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address addr;
    std::memcpy(&addr.storage, a->ai_addr, a->ai_addrlen);
    addr.length = a->ai_addrlen;
    out.push_back(addr);
  }
  ::freeaddrinfo(list);
  return out;
}

void order_addresses(std::vector<Address>& addresses) {
  // Stability keeps the resolver's preference within a family: v6a, v4a, v6b, v4b becomes v4a,
  // v4b, v6a, v6b.
  std::stable_partition(addresses.begin(), addresses.end(), [](const Address& a) { return a.family() == AF_INET; });
}

Result<Connection> connect_tcp(const std::string& host, std::uint16_t port, std::chrono::nanoseconds step,
                               std::chrono::nanoseconds budget) {
  auto addresses = resolve(host, port);
  if (!addresses) return fail(std::move(addresses).error());
  return connect_first(std::move(*addresses), IoLimits(step, budget));
}

Result<Connection> connect_first(std::vector<Address> addresses, IoLimits limits) {
  order_addresses(addresses);
  if (addresses.empty()) return fail("dns returned no address");
  const Address& target = addresses.front();

  // The Socket owns the descriptor from here on, so each failing return below closes it.
  Socket sock(::socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (sock.fd() < 0) return fail(text::last_os_error());
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&target.storage), target.length) < 0) {
    // A non-blocking connect normally reports EINPROGRESS; any other error is final.
    if (errno != EINPROGRESS) return fail(text::last_os_error());
    if (int err = finish_connect(sock.fd(), limits); err != 0) return fail(text::os_error(err));
  }
  // The socket stays non-blocking: every read and write waits in poll, bounded
  // by the step and the request's deadline.
  return Connection{std::move(sock), limits};
}

// One send may take only part of the data, so the loop drops what was sent and goes on. Each send
// may wait a full step, but all share one deadline. After a failure, part of the data may already
// have gone out.
Status TcpStream::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send_within(conn_.socket.fd(), data.data(), data.size(), conn_.limits);
    if (n < 0) return fail(text::last_os_error());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A result of 0 for a non-empty buffer means the peer has finished sending; read_response takes it
// as the end of the response.
Result<std::size_t> TcpStream::read(char* buf, std::size_t n) {
  ssize_t got = recv_within(conn_.socket.fd(), buf, n, conn_.limits);
  if (got < 0) return fail(text::last_os_error());
  return static_cast<std::size_t>(got);
}

}  // namespace tvx::http
