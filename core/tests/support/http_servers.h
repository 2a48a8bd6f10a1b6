#pragma once
// Real peers for the HTTPS client tests on 127.0.0.1: a scripted one-shot
// server (TLS or plain TCP) and `openssl s_server` as an outside TLS stack.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tvx::http_test {

std::string read_text(const std::string& path);

// Throw-away certificates written by make_test_pki.py (see there for the set).
struct TestPki {
  testing::TempDir dir;
  TestPki();
  std::string pem(const std::string& name) const { return dir.file(name + ".pem"); }
  std::string key(const std::string& name) const { return dir.file(name + ".key"); }
};

// How the scripted server ends its reply. `trickle` goes on sending one byte
// of filler `every_ms` until the client goes away.
enum class End { close_notify, cut, hold, trickle };

struct Script {
  std::string reply;
  End end = End::close_notify;
  int every_ms = 2000;
};

// Serves one connection: reads the request (header and Content-Length body),
// writes the scripted reply, then ends as told. Plain TCP when `cert` is empty.
class ScriptedServer {
 public:
  // `port` 0 lets the kernel choose one.
  explicit ScriptedServer(Script script, std::string cert = {}, std::string key = {}, std::uint16_t port = 0);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far; a server serves them one after another.
  int served() const { return served_.load(); }
  // Waits for the connection to end and returns the bytes the client sent.
  std::string request();
  // After request(): whether a held TLS connection ended with the client's close_notify.
  bool client_sent_close_notify() const { return client_close_notify_; }

 private:
  void run();
  void serve(int fd);

  Script script_;
  std::string cert_, key_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::string request_;
  bool client_close_notify_ = false;
  std::atomic<int> served_{0};
  std::thread thread_;
};

// `openssl s_server -www` on 127.0.0.1 with a kernel-chosen port.
class OpensslServer {
 public:
  OpensslServer(const std::string& cert, const std::string& key, const std::vector<std::string>& extra_args);
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tvx::http_test
