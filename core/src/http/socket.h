#pragma once
// TCP for the HTTP client: resolve, pick one address, connect, and move bytes
// within the bounds of one request.

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/stream.h"

namespace tvx::http {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// Owns a socket descriptor; closes it on every path.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The bounds of one request: each connect, read or write waits at most `step`,
// and all of them together end by the deadline, so a peer that trickles bytes
// cannot hold a call for ever.
class IoLimits {
 public:
  // The deadline is `budget` from now.
  IoLimits(std::chrono::nanoseconds step, std::chrono::nanoseconds budget);
  // What the next wait may take: the step or what is left, whichever is less;
  // zero once the deadline has passed.
  std::chrono::milliseconds next_wait() const;

 private:
  std::chrono::nanoseconds step_;
  std::chrono::steady_clock::time_point deadline_;
};

// Waits until `fd` is ready for `events` (poll bits) within the limits: 0,
// ETIMEDOUT, or the errno of a failed wait.
int wait_ready(int fd, short events, const IoLimits& limits);

// A connected non-blocking socket and the bounds its reads and writes keep.
struct Connection {
  Socket socket;
  IoLimits limits;
};

// The system resolver's answer, in its order.
Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port);

// IPv4 before IPv6, each family in the resolver's order.
void order_addresses(std::vector<Address>& addresses);

// Orders the addresses and connects to the first one only, within `limits`.
Result<Connection> connect_first(std::vector<Address> addresses, IoLimits limits);

// Resolves (without a bound of its own), then connect_first; the deadline of
// `budget` starts once the name is resolved.
Result<Connection> connect_tcp(const std::string& host, std::uint16_t port, std::chrono::nanoseconds step,
                               std::chrono::nanoseconds budget);

// Sends or receives once, waiting within the limits; -1 with errno set on a
// failure, ETIMEDOUT when a bound is hit. Sends never raise SIGPIPE.
ssize_t send_within(int fd, const char* data, std::size_t n, const IoLimits& limits);
ssize_t recv_within(int fd, char* buf, std::size_t n, const IoLimits& limits);

// Plain TCP.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(Connection c) : conn_(std::move(c)) {}
  Status write_all(std::string_view data) override;
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  Connection conn_;
};

}  // namespace tvx::http
