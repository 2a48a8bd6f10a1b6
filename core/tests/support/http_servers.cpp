/*
 * Runs the loopback peers that HTTPS client tests talk to, and creates their certificates. A
 * scripted server listens in its constructor and hands accepted connections to its own thread,
 * which reads a request, writes the scripted reply and ends the connection as the script says. Its
 * stop pipe is polled beside the sockets, so the destructor can end a waiting thread. The other
 * server is an openssl child process whose port is read from its output. Setup failures are thrown
 * as exceptions.
 */
#include "http_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tvx::http_test {
namespace {

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// Waits until `fd` is readable or `stop` is; false when stopped.
bool wait_readable(int fd, int stop, int timeout_ms = -1) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  int rc = ::poll(p, 2, timeout_ms);
  // Any event on `fd` counts, so a hang-up or error also returns true and the following read
  // reports it. A stop wins over waiting data, and a timeout or poll error gives false.
  return rc > 0 && (p[0].revents != 0) && p[1].revents == 0;
}

// Enough of the request to answer it: the header and a Content-Length body.
bool request_done(const std::string& got) {
  auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  auto cl = got.find("Content-Length: ");
  // The header name is matched in this exact spelling. A match beyond the blank line belongs to
  // the body, so the request then counts as having no declared body.
  if (cl == std::string::npos || cl > end) return true;
  std::size_t n = std::stoul(got.substr(cl + 16));
  // With the blank line at offset 100 and a length of 20, the request is complete at 100 + 4 + 20
  // = 124 bytes.
  return got.size() >= end + 4 + n;
}

}  // namespace

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TestPki::TestPki() {
  std::string cmd = std::string(TVX_PYTHON) + " '" TVX_SOURCE_DIR "/core/tests/support/make_test_pki.py' '" +
                    dir.path() + "'";
  if (std::system(cmd.c_str()) != 0) die("make_test_pki.py failed");
}

ScriptedServer::ScriptedServer(Script script, std::string cert, std::string key, std::uint16_t port)
    : script_(std::move(script)), cert_(std::move(cert)), key_(std::move(key)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (listen_fd_ >= 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The chain stops at the first failure. getsockname has to follow bind, since with port 0 it is
  // what reveals the port the kernel chose.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(listen_fd_, 4) < 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) < 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) < 0) {
    die("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because run() uses the listening socket and the stop pipe. Clients may connect
  // before the thread polls; the kernel queues them from listen() on.
  thread_ = std::thread([this] { run(); });
}

// The byte is never read from the pipe, so every later poll sees the stop as well. The join comes
// before the closes so that the thread cannot touch a closed or reused descriptor.
ScriptedServer::~ScriptedServer() {
  (void)::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

// Joining first makes request_ readable without a lock. With End::trickle the thread goes on
// accepting until the destructor stops it, so this call suits the other endings.
std::string ScriptedServer::request() {
  if (thread_.joinable()) thread_.join();
  return request_;
}

void ScriptedServer::run() {
  // A client that gives up mid-reply must not kill the test with SIGPIPE.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The mask covers this thread alone. Plain sends pass MSG_NOSIGNAL as well, but OpenSSL's own
  // socket writes do not.
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  // A trickling server takes one connection after another: a client may
  // fall back to a second request.
  do {
    if (!wait_readable(listen_fd_, stop_pipe_[0])) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Counted before serve(), so a connection whose TLS handshake fails is included.
    ++served_;
    serve(fd);
    ::close(fd);
  } while (script_.end == End::trickle);
}

void ScriptedServer::serve(int fd) {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  if (!cert_.empty()) {
    ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      ERR_clear_error();
      return;
    }
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      // OpenSSL keeps its error queue per thread; entries left here could mislead SSL_get_error on
      // the next connection.
      ERR_clear_error();
      return;
    }
  }
  auto recv_some = [&](char* buf, int n) -> int {
    if (!wait_readable(fd, stop_pipe_[0]) && (!ssl || SSL_pending(ssl) == 0)) return -1;
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, static_cast<size_t>(n), 0));
  };
  char buf[4096];
  std::string got;  // this connection's request
  while (!request_done(got)) {
    int n = recv_some(buf, sizeof buf);
    // A client that stops early leaves a partial request, which is still recorded and answered.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  request_ += got;
  const std::string& reply = script_.reply;
  for (std::size_t off = 0; off < reply.size();) {
    // A TLS record carries at most 16384 bytes. A 40000-byte reply is offered as 16384, 16384 and
    // 7232 bytes when each write takes its whole chunk; after a short send the loop resumes at the
    // new offset.
    int chunk = static_cast<int>(std::min<std::size_t>(reply.size() - off, 16384));
    int n = ssl ? SSL_write(ssl, reply.data() + off, chunk)
                : static_cast<int>(::send(fd, reply.data() + off, static_cast<size_t>(chunk), MSG_NOSIGNAL));
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  if (script_.end == End::trickle) {
    // One byte at a time, until the client closes or the test ends.
    while (true) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      int rc = ::poll(p, 2, script_.every_ms);
      // The poll timeout doubles as the timer: 0 means the interval passed quietly and a byte is
      // due. Data or a close from the client, a stop or an error ends the trickle.
      if (rc != 0) break;
      int n = ssl ? SSL_write(ssl, "x", 1) : static_cast<int>(::send(fd, "x", 1, MSG_NOSIGNAL));
      if (n <= 0) break;
    }
  } else if (script_.end == End::hold) {
    // Keep the connection open until the client gives up.
    int n;
    while ((n = recv_some(buf, sizeof buf)) > 0) {
    }
    // Only a close_notify gives SSL_ERROR_ZERO_RETURN; a bare TCP close does not. Plain
    // connections leave the flag false.
    client_close_notify_ = ssl && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
  } else if (script_.end == End::close_notify && ssl) {
    // One call sends close_notify without waiting for the peer's. End::cut matches no branch, so
    // its connection closes without that alert.
    SSL_shutdown(ssl);
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
  ERR_clear_error();
}

OpensslServer::OpensslServer(const std::string& cert, const std::string& key,
                             const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key,
                                   "-www", "-naccept", "16"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings in `args`, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both raw ends out of the child; the dup2 onto descriptor 1 survives. The
  // parent closes its write end after the spawn, so a child that exits shows up as end of file.
  if (::pipe2(out, O_CLOEXEC) < 0) die("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int rc = posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  out_fd_ = out[0];
  if (rc != 0) die("cannot start openssl s_server");

  // Ready once it prints the address it accepts on.
  std::string seen;
  // A read may stop in the middle of the port number, so the loop waits for the newline after
  // ACCEPT too. The 20 seconds apply to each poll, not to the whole start.
  while (seen.find('\n', seen.find("ACCEPT")) == std::string::npos || seen.find("ACCEPT") == std::string::npos) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) die("openssl s_server did not start");
    char buf[256];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) die("openssl s_server exited: " + seen);
    seen.append(buf, static_cast<size_t>(n));
  }
  auto at = seen.find("ACCEPT");
  auto colon = seen.find(':', at);
  port_ = static_cast<std::uint16_t>(std::stoul(seen.substr(colon + 1)));
}

OpensslServer::~OpensslServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

}  // namespace tvx::http_test
