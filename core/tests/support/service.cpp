#include "support/service.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/fs.h"
#include "support/http_servers.h"
#include "common/text.h"

namespace tvx::support {

namespace {

std::string testca(const char* name) { return std::string(TVX_BINARY_DIR) + "/testca/" + name; }

std::optional<std::string> enter_private_network() {
  // unshare moves the calling thread; threads and children it creates later inherit the new
  // namespace, so this has to run before they start.
  if (::unshare(CLONE_NEWNET) != 0) return "cannot create a network namespace: " + text::last_os_error();
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "socket: " + text::last_os_error();
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> err;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = "SIOCGIFFLAGS lo: " + text::last_os_error();
  } else {
    // A new namespace starts with its loopback interface down. SIOCSIFFLAGS replaces the whole
    // flag word, hence the read before the write.
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = "SIOCSIFFLAGS lo: " + text::last_os_error();
  }
  ::close(s);
  return err;
}

void write_json(const std::string& path, const json::Value& v) {
  auto s = fs::write_atomic(path, json::write_compact(v));
  if (!s) ADD_FAILURE() << "writing " << path << ": " << s.error();
}

// A missing or unreadable file reads as empty, so log() returns no entries before the log file
// exists.
std::string slurp(const std::string& path) {
  auto r = fs::read_file(path);
  return r ? *r : std::string();
}

std::atomic<std::uint16_t> g_loopback_port{0};

// One throw-away CA for every loopback stand-in of the process.
const http_test::TestPki& loopback_pki() {
  // Never deleted, so its destructor cannot run at exit while other static objects still use the
  // certificates.
  static const http_test::TestPki* pki = new http_test::TestPki();
  return *pki;
}

}  // namespace

std::optional<std::string> service_unavailable() {
  static std::once_flag once;
  static std::optional<std::string> why;
  // The outcome is kept for the whole process, failures included. Entering a second namespace
  // would cut later code off from servers in the first. The root and certificate checks come
  // first, so a missing prerequisite leaves the network untouched.
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      why = "needs root for a private network namespace (the stand-in listens on 127.0.0.1:443)";
    } else if (!fs::exists(testca("server.pem"))) {
      why = "needs the build's test CA (configure with -DTOLVEX_E2E=ON)";
    } else {
      why = enter_private_network();
    }
  });
  return why;
}

ServiceStandIn::ServiceStandIn(const json::Value& scenario, std::string docs_dir, Listen where)
    : loopback_(where == Listen::loopback) {
  if (!loopback_) {
    if (auto why = service_unavailable()) {
      ADD_FAILURE() << "stand-in unavailable: " << *why;
      return;
    }
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tvx-standin-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "mkdtemp: " << text::last_os_error();
    return;
  }
  dir_ = tmpl;
  write_json(dir_ + "/scenario.json", scenario);
  const std::string script = std::string(TVX_SOURCE_DIR) + "/testing/service/service.py";
  const std::string cert = loopback_ ? loopback_pki().pem("leaf") : testca("server.pem");
  const std::string key = loopback_ ? loopback_pki().key("leaf") : testca("server.key");
  std::vector<std::string> args = {TVX_PYTHON, script, "--host", "127.0.0.1", "--port", loopback_ ? "0" : "443",
                                   "--cert", cert, "--key", key,
                                   "--scenario", dir_ + "/scenario.json", "--log", dir_ + "/requests.jsonl",
                                   "--ready-file", dir_ + "/ready"};
  if (!docs_dir.empty()) {
    args.push_back("--docs");
    args.push_back(docs_dir);
  }
  const std::string errlog = dir_ + "/stderr.log";
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string nobytecode = "PYTHONDONTWRITEBYTECODE=1";
  std::vector<char*> envp;
  // The environment is assembled before the fork, because in a process with several threads the
  // child may make only async-signal-safe calls until it execs, and allocating memory is not one.
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nobytecode.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << text::last_os_error();
    return;
  }
  if (pid == 0) {
    // Output goes to a file so that a failed start can quote it. execve does not search PATH, and
    // _exit skips the parent's exit handlers and buffered output if the exec fails.
    const int fd = ::open(errlog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  // The ready file appears once the socket listens. No probe connection: it
  // would land in the request log as a failed handshake, racing the tests
  // that read the log.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir_ + "/ready")) {
    int status = 0;
    // A child that died during startup is reaped here. Clearing pid_ keeps the destructor from
    // signalling a process id that the kernel may have reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "stand-in exited: " << slurp(errlog);
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "stand-in not accepting: " << slurp(errlog);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // In loopback mode the ready file holds the chosen port as text, such as 40123. It is published
  // last, so a transport never sees a port before the service is ready.
  if (loopback_) g_loopback_port = static_cast<std::uint16_t>(std::stoul(slurp(dir_ + "/ready")));
}

ServiceStandIn::~ServiceStandIn() {
  // Cleared before the child is stopped, so new loopback requests fail with a clear message
  // instead of a refused connection.
  if (loopback_) g_loopback_port = 0;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // 0 means that the child is still running. It gets five seconds to end after SIGTERM, then is
    // killed and reaped, so it no longer writes to the directory when that is removed.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void ServiceStandIn::set_scenario(const json::Value& scenario) { write_json(dir_ + "/scenario.json", scenario); }

std::vector<json::Value> ServiceStandIn::log() const {
  std::vector<json::Value> out;
  // The whole file is read again on each call, so the result covers everything logged so far. A
  // malformed line fails the test but does not hide the lines after it.
  std::istringstream in(slurp(dir_ + "/requests.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto v = json::parse_strict(line);
    if (!v) {
      ADD_FAILURE() << "bad log line: " << line;
      continue;
    }
    out.push_back(std::move(*v));
  }
  return out;
}

std::vector<json::Value> ServiceStandIn::calls(std::string_view method) const {
  std::vector<json::Value> out;
  for (auto& e : log()) {
    const std::string* m = json::get_string(e, "method");
    // Entries without a text "method" are skipped. Moving is fine because log() returned a fresh
    // vector.
    if (m && *m == method) out.push_back(std::move(e));
  }
  return out;
}

// Gives the path of the CA file, whereas loopback_ca_pem returns the PEM text itself.
std::string ServiceStandIn::ca_pem() { return testca("ca.pem"); }

std::string ServiceStandIn::loopback_ca_pem() { return http_test::read_text(loopback_pki().pem("ca")); }

std::uint16_t ServiceStandIn::loopback_port() { return g_loopback_port.load(); }

}  // namespace tvx::support
