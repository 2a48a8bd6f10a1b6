// Spawning the stand-in access server from a test: fork/exec with arguments,
// wait for its "ready" line, stop it and collect its final "stats" line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs.h"

namespace tvx::access_test {

class AccessServerProcess {
 public:
  AccessServerProcess() = default;
  AccessServerProcess(const AccessServerProcess&) = delete;
  AccessServerProcess& operator=(const AccessServerProcess&) = delete;
  ~AccessServerProcess() { stop(); }

  // A private temporary file holding `content` (a key or a token for one of
  // the file options), removed when the server is stopped; empty on failure.
  std::string temp_file(const std::string& content) {
    std::string path = tvx::fs::join(tvx::fs::temporary_dir(), "tvx-access-XXXXXX");
    int fd = mkstemp(path.data());
    if (fd < 0) return {};
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    files_.push_back(path);
    return ok ? files_.back() : std::string();
  }

  // Starts `exe` with the shuffle key (hex) passed through a private temp file
  // plus `args`. False when it does not print its ready line within 10 s.
  bool start(const std::string& exe, const std::string& shuf_key_hex, std::vector<std::string> args) {
    std::string key_path = temp_file(shuf_key_hex);
    if (key_path.empty()) return false;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv_s{exe, "--shuf-key-file", key_path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      std::vector<char*> argv;
      for (auto& s : argv_s) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
    std::string line;
    if (!read_line(line, 10000) || line.rfind("ready ", 0) != 0) return false;
    auto kv = parse_pairs(line.substr(6));
    port_ = static_cast<uint16_t>(std::stoul(kv["port"]));
    pub_hex_ = kv["pub"];
    return port_ != 0 && pub_hex_.size() == 64;
  }

  // Stops the server (SIGTERM) and returns the counters of its stats line.
  std::map<std::string, std::string> stop() { return finish(true, 10000); }

  // Waits up to timeout_ms for the server to end by itself (its --lifetime);
  // the counters are empty when it did not.
  std::map<std::string, std::string> wait_exit(int timeout_ms) { return finish(false, timeout_ms); }

  uint16_t port() const { return port_; }
  const std::string& public_key_hex() const { return pub_hex_; }

  static std::map<std::string, std::string> parse_pairs(const std::string& text) {
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    std::string item;
    while (in >> item) {
      auto eq = item.find('=');
      if (eq != std::string::npos) kv[item.substr(0, eq)] = item.substr(eq + 1);
    }
    return kv;
  }

 private:
  std::map<std::string, std::string> finish(bool terminate, int timeout_ms) {
    std::map<std::string, std::string> stats;
    if (pid_ > 0) {
      if (terminate) kill(pid_, SIGTERM);
      std::string line;
      while (read_line(line, timeout_ms))
        if (line.rfind("stats ", 0) == 0) stats = parse_pairs(line.substr(6));
      int status = 0;
      if (!terminate && stats.empty()) kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
    for (const auto& f : files_) unlink(f.c_str());
    files_.clear();
    return stats;
  }

  bool read_line(std::string& line, int timeout_ms) {
    line.clear();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_fd_ < 0) return false;
      pollfd p{out_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[512];
      ssize_t n = read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buf_;
  std::vector<std::string> files_;
  uint16_t port_ = 0;
  std::string pub_hex_;
};

}  // namespace tvx::access_test
