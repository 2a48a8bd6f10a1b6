#pragma once
// TCP for the HTTP client: resolve, pick one address, connect with a timeout.

#include <sys/socket.h>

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

// The system resolver's answer, in its order.
Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port);

// IPv4 before IPv6, each family in the resolver's order.
void order_addresses(std::vector<Address>& addresses);

// Orders the addresses and connects to the first one only, bounded by
// `timeout`; then sets the read and write timeouts to `timeout`.
Result<Socket> connect_first(std::vector<Address> addresses, std::chrono::nanoseconds timeout);

// Resolves, then connect_first.
Result<Socket> connect_tcp(const std::string& host, std::uint16_t port, std::chrono::nanoseconds timeout);

// Plain TCP. Writes never raise SIGPIPE.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(Socket socket) : socket_(std::move(socket)) {}
  Status write_all(std::string_view data) override;
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  Socket socket_;
};

}  // namespace tvx::http
