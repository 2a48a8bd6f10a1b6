#include "http/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/text.h"

namespace tvx::http {
namespace {

timeval to_timeval(std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us <= 0) us = 1;  // zero would mean "never time out"
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// Waits for a non-blocking connect to finish; 0 or an errno.
int finish_connect(int fd, std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (rc == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
  }
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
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
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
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
  std::stable_partition(addresses.begin(), addresses.end(), [](const Address& a) { return a.family() == AF_INET; });
}

Result<Socket> connect_tcp(const std::string& host, std::uint16_t port, std::chrono::nanoseconds timeout) {
  auto addresses = resolve(host, port);
  if (!addresses) return fail(std::move(addresses).error());
  return connect_first(std::move(*addresses), timeout);
}

Result<Socket> connect_first(std::vector<Address> addresses, std::chrono::nanoseconds timeout) {
  order_addresses(addresses);
  if (addresses.empty()) return fail("dns returned no address");
  const Address& target = addresses.front();

  Socket sock(::socket(target.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (sock.fd() < 0) return fail(text::last_os_error());
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&target.storage), target.length) < 0) {
    if (errno != EINPROGRESS) return fail(text::last_os_error());
    if (int err = finish_connect(sock.fd(), timeout); err != 0) return fail(text::os_error(err));
  }
  int flags = ::fcntl(sock.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) < 0) return fail(text::last_os_error());

  // Failing to set a timeout is not fatal.
  timeval tv = to_timeval(timeout);
  (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return sock;
}

Status TcpStream::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(text::last_os_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> TcpStream::read(char* buf, std::size_t n) {
  while (true) {
    ssize_t got = ::recv(socket_.fd(), buf, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return fail(text::last_os_error());
  }
}

}  // namespace tvx::http
