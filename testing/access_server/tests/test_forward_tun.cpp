// The forward mode as a process: the real tunnel in a client namespace, its
// uplink through a router namespace to the stand-in in a server namespace,
// whose own TUN device carries the client's packets to the server's kernel
// and the replies back. Root only (namespaces, TUN devices).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_support.h"

namespace {

using namespace std::chrono_literals;

// Gives the command's exit status, or -1 if the shell did not exit normally. The redirection is
// appended as text, so it covers only the last command of a compound line.
int sh(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The exit status is dropped: a failed command shows only through missing or partial output.
std::string sh_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a zero limit. A
  // condition that blocks can overrun the limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A file that cannot be opened reads as empty text, which the test below relies on to skip when
// there is no key.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The two uplinks are separate /24 networks, so client and server can reach each other only
// through the router namespace.
constexpr const char* kClientUplink = "198.51.100.2";
constexpr const char* kRouterClient = "198.51.100.1";
constexpr const char* kRouterServer = "203.0.113.1";
constexpr const char* kServerUplink = "203.0.113.2";

// Three namespaces joined by veth pairs, removed again with everything in them.
struct Topology {
  std::string cli, rtr, srv, tag;
  bool ok = false;

  Topology() {
    // The process id keeps parallel runs apart. The tag also begins the interface names, which
    // Linux limits to 15 characters; a seven-digit id with "as0" makes 12.
    tag = "fw" + std::to_string(getpid());
    cli = "tvx" + tag + "c";
    rtr = "tvx" + tag + "r";
    srv = "tvx" + tag + "s";
    ok = sh("ip netns add " + cli) == 0 && sh("ip netns add " + rtr) == 0 && sh("ip netns add " + srv) == 0;
    // The order matters: links need their namespaces, and a default route is accepted only once
    // its gateway is reachable over an interface that is up.
    const std::vector<std::string> steps = {
        "ip -n " + cli + " link set lo up",
        "ip -n " + srv + " link set lo up",
        "ip link add " + tag + "c0 netns " + cli + " type veth peer " + tag + "r0 netns " + rtr,
        "ip link add " + tag + "s0 netns " + srv + " type veth peer " + tag + "r1 netns " + rtr,
        "ip -n " + cli + " addr add " + kClientUplink + "/24 dev " + tag + "c0",
        "ip -n " + rtr + " addr add " + kRouterClient + "/24 dev " + tag + "r0",
        "ip -n " + rtr + " addr add " + kRouterServer + "/24 dev " + tag + "r1",
        "ip -n " + srv + " addr add " + kServerUplink + "/24 dev " + tag + "s0",
        "ip -n " + cli + " link set " + tag + "c0 up",
        "ip -n " + rtr + " link set " + tag + "r0 up",
        "ip -n " + rtr + " link set " + tag + "r1 up",
        "ip -n " + srv + " link set " + tag + "s0 up",
        "ip netns exec " + rtr + " sysctl -q -w net.ipv4.ip_forward=1",
        "ip -n " + cli + " route add default via " + kRouterClient,
        "ip -n " + srv + " route add default via " + kRouterServer,
    };
    // After the first failure the other steps are skipped and ok stays false, which the caller
    // must check.
    for (const auto& s : steps) ok = ok && sh(s) == 0;
  }
  ~Topology() {
    // Runs after a partial setup too; deleting a namespace that was never made merely fails. The
    // veth pairs go with their namespaces.
    for (const auto& n : {cli, rtr, srv}) sh("ip netns del " + n);
  }
  // The prefix applies to one command only, as a shell operator inside cmd would be handled by the
  // outer shell.
  std::string in(const std::string& ns, const std::string& cmd) const { return "ip netns exec " + ns + " " + cmd; }
};

// Runs `fn` with the calling thread in the namespace `ns`; processes it
// forks are born there.
bool inside(const std::string& ns, const std::function<bool()>& fn) {
  // setns moves only the calling thread, so the handle for the way back is the thread's own entry
  // and not the process's.
  int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
  if (ok) ok = fn();
  // Goes back whether or not fn succeeded. If that fails the result is false, because the rest of
  // the test would run in the wrong namespace.
  if (home >= 0 && setns(home, CLONE_NEWNET) != 0) ok = false;
  if (home >= 0) close(home);
  if (there >= 0) close(there);
  return ok;
}

std::string base64(const std::string& raw) {
  // Four characters for every three bytes begun, plus one for the terminating zero that
  // EVP_EncodeBlock writes: 5 bytes need 8 + 1. The resize below drops that zero again.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A device record: devuuid, cliver, osver, devtype 3, nettype 1.
std::string dev_info() {
  std::string raw;
  const std::pair<int, const char*> texts[] = {{1, "forward-test-device"}, {2, "1.0.0"}, {3, "6.1.0"}};
  for (auto [field, text] : texts) {
    // A protobuf key: the field number shifted by three, with wire type 2 for length-delimited
    // data, so field 1 gives 0x0A. The length is written as a single byte, which holds for texts
    // of up to 127 bytes.
    raw += static_cast<char>(field << 3 | 2);
    raw += static_cast<char>(std::strlen(text));
    raw += text;
  }
  // Fields 4 and 5 have wire type 0, a varint, and the values 3 and 1 fit in one byte each.
  raw += std::string{4 << 3, 3, 5 << 3, 1};
  return base64(raw);
}

// tolvex-tunnel started as the app starts it: its command line, then the
// start request over its socket; the reports it sends back.
class Tunnel {
 public:
  // A failed ASSERT returns from the test early, and this still ends the process.
  ~Tunnel() { stop(); }

  bool launch(const Topology& t, const std::string& dir, uint16_t port) {
    const std::string profile = "5d2c0e8f-3a41-4b7c-9e10-a2b3c4d5e6f7";
    socket_path_ = dir + "/run/tunnel-" + profile + ".sock";
    const std::string log = dir + "/tunnel.log", exe = TVX_TUNNEL_EXE, state = dir + "/state";
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // The duplicates do not inherit the close-on-exec flag, so the log stays open as the
      // tunnel's output while log_fd itself closes.
      dup2(log_fd, 1);
      dup2(log_fd, 2);
      execlp("ip", "ip", "netns", "exec", t.cli.c_str(), exe.c_str(), "--profile", profile.c_str(), "--socket",
             socket_path_.c_str(), "--state-dir", state.c_str(), static_cast<char*>(nullptr));
      // Reached only if exec failed. _exit leaves out the exit handlers and buffered output copied
      // from the test process.
      _exit(127);
    }
    close(log_fd);
    // The socket file is the sign that the tunnel is ready to be contacted.
    if (!eventually([&] { return std::filesystem::exists(socket_path_); })) return false;
    // A Unix socket with a path is found through the file system, so the test can connect from
    // outside the client's network namespace.
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to fit sun_path, 108 bytes on Linux. Under /tmp it takes 76 characters, but a
    // long temporary directory would get it cut and the connect would fail.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const std::string conf =
        std::string(R"({"secretsIncluded":false,"secretAccounts":[],"serverHost":")") + kServerUplink +
        R"(","serverPort":")" + std::to_string(port) +
        R"(","tunnelAddress":"10.8.0.2","tunnelMask":"255.255.255.0","dns":"192.0.2.53",)"
        R"("routes":"10.8.0.0 255.255.255.0","uid":"4242","mtu":"1350","dataMode":"fec"})";
    const std::string start = R"({"op":"start","options":{"loginUid":"4242","loginToken":"token-0123456789",)"
                              R"("loginDevInfo":")" + dev_info() + R"(","allowProtocolKeychain":true},)"
                              R"("protocol":{"provider_bundle_identifier":"com.tolvex.corvane.tunnel",)"
                              R"("server_address":")" + std::string(kServerUplink) +
                              R"(","provider_configuration":)" + conf + "}}\n";
    // A short write counts as a failure. MSG_NOSIGNAL turns a tunnel that has already died into an
    // error here instead of a SIGPIPE that ends the test.
    return send(fd_, start.data(), start.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(start.size());
  }

  // Waits for a report with this status; false on its deadline or a closed socket.
  bool wait_status(int status, std::chrono::milliseconds limit = 30s) {
    const std::string want = "\"status\":" + std::to_string(status);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Complete lines already received are used up before waiting for more. A partial line stays
      // in buf_ until its newline comes, and lines after the match are kept for the next call.
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        reports_.push_back(line);
        if (line.find(want) != std::string::npos) return true;
      }
      // Worked out anew each round, so unrelated reports do not extend the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[1024];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The stop request, then the process's end (killed after its deadline).
  void stop() {
    if (fd_ >= 0) {
      send(fd_, "{\"op\":\"stop\"}\n", 14, MSG_NOSIGNAL);
      // The result is ignored, since the process ending is what counts; waiting also collects the
      // last reports.
      wait_status(1, 15s);
      close(fd_);
      // Together with resetting pid_ below, this makes a second stop() do nothing, which matters
      // because the destructor calls it again after an explicit stop.
      fd_ = -1;
    }
    if (pid_ > 0) {
      int st = 0;
      // waitpid both checks for the end and reaps the process. After a kill, the blocking call
      // reaps it instead.
      if (!eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 15s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
      }
      pid_ = -1;
    }
  }

  std::string reports() const {
    std::string all;
    for (const auto& r : reports_) all += r + "\n";
    return all;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string socket_path_, buf_;
  std::vector<std::string> reports_;
};

// A TCP echo server on the address behind the stand-in's device, and a
// client that sends 2 MiB through the tunnel and checks what comes back.
constexpr const char* kEchoServer = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.8.0.1", 5599))
s.listen(1)
s.settimeout(30)
print("listening", flush=True)
c, _ = s.accept()
c.settimeout(30)
while True:
    d = c.recv(65536)
    if not d:
        break
    c.sendall(d)
c.close()
)";
// 256 * 8192 bytes make the 2 MiB. Sending runs in its own thread because the echo arrives
// meanwhile: with nobody reading, the buffers would fill in both directions and both ends would
// stall. Shutting down the sending side gives the server its end of input; it then closes, which
// ends the read loop.
constexpr const char* kEchoClient = R"(
import socket, sys, threading
data = bytes(range(256)) * 8192
c = socket.create_connection(("10.8.0.1", 5599), timeout=30)
def send():
    c.sendall(data)
    c.shutdown(socket.SHUT_WR)
t = threading.Thread(target=send)
t.start()
got = bytearray()
while True:
    d = c.recv(65536)
    if not d:
        break
    got += d
t.join()
sys.exit(0 if bytes(got) == data else 1)
)";

// A burst of numbered datagrams from behind the stand-in's device to the
// client: they queue up there, so they cross the stand-in in batches through
// its sealing and sending threads, and must reach the client in the order
// sent (TCP inside the tunnel takes reordering as loss).
constexpr const char* kBurstReceiver = R"(
import socket, sys
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE
r.bind(("10.8.0.2", 5600))
print("listening", flush=True)
got = []
r.settimeout(10)
try:
    while True:
        d, _ = r.recvfrom(2048)
        got.append(int.from_bytes(d[:4], "big"))
        r.settimeout(2)
except socket.timeout:
    pass
print(len(got), sum(1 for a, b in zip(got, got[1:]) if b <= a), flush=True)
)";
constexpr const char* kBurstSender = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
pad = bytes(1196)
for i in range(int(sys.argv[1])):
    try:
        s.sendto(i.to_bytes(4, "big") + pad, ("10.8.0.2", 5600))
    except OSError:
        pass  # a full device queue drops it, as a link would
)";

TEST(ForwardTun, TheRealTunnelPingsThroughTheStandInsTun) {
#if defined(TVX_TUNNEL_EXE)
  const std::string server_key = [] {
    std::string k = file_text(TVX_ACCESS_SERVER_KEY_FILE);
    while (!k.empty() && std::isspace(static_cast<unsigned char>(k.back()))) k.pop_back();
    return k;
  }();
  if (server_key.size() != 64) GTEST_SKIP() << "needs an end-to-end build (the access servers' key pair)";
  ASSERT_EQ(geteuid(), 0u) << "needs root: network namespaces and TUN devices";

  Topology topo;
  ASSERT_TRUE(topo.ok) << "the namespaces could not be built";
  ASSERT_EQ(sh(topo.in(topo.cli, std::string("ping -c 1 -W 5 ") + kServerUplink)), 0) << "no uplink";

  const std::string tun = topo.tag + "as0";
  tvx::access_test::AccessServerProcess server;
  ASSERT_TRUE(inside(topo.srv, [&] {
    return server.start(TVX_ACCESS_SERVER_EXE, TVX_SHUFFLE_KEY_HEX,
                        {"--key-hex", server_key, "--host", kServerUplink, "--data", "forward", "--tun", tun,
                         "--expect-uid", "4242", "--lifetime", "120", "--quiet"});
  }));
  // The stand-in made the device and brought it up; the caller addresses it.
  ASSERT_NE(sh_output("ip -n " + topo.srv + " -o link show dev " + tun).find("UP"), std::string::npos);
  ASSERT_EQ(sh("ip -n " + topo.srv + " addr add 10.8.0.1/24 dev " + tun), 0);

  std::string dir = (std::filesystem::temp_directory_path() / "tvx-forward-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  {
    Tunnel tunnel;
    ASSERT_TRUE(tunnel.launch(topo, dir, server.port())) << file_text(dir + "/tunnel.log");
    ASSERT_TRUE(tunnel.wait_status(3)) << tunnel.reports() << file_text(dir + "/tunnel.log");

    // Echo requests of several sizes reach the server's kernel through the
    // stand-in's device; the replies find their way back into the tunnel.
    for (int size : {56, 600, 1300}) {
      SCOPED_TRACE(size);
      EXPECT_EQ(sh(topo.in(topo.cli, "ping -c 2 -i 0.2 -W 5 -s " + std::to_string(size) + " 10.8.0.1")), 0);
    }
    // Bulk data both ways, many packets per batch, arrives intact.
    std::ofstream(dir + "/echo_server.py") << kEchoServer;
    std::ofstream(dir + "/echo_client.py") << kEchoClient;
    FILE* echo = popen(topo.in(topo.srv, std::string(TVX_PYTHON) + " " + dir + "/echo_server.py").c_str(), "r");
    ASSERT_NE(echo, nullptr);
    char line[64] = {};
    EXPECT_NE(fgets(line, sizeof line, echo), nullptr);
    EXPECT_EQ(std::string(line), "listening\n");
    EXPECT_EQ(sh(topo.in(topo.cli, std::string(TVX_PYTHON) + " " + dir + "/echo_client.py")), 0);
    EXPECT_EQ(pclose(echo), 0);
    // A burst towards the client arrives in order, most of it.
    std::ofstream(dir + "/burst_receiver.py") << kBurstReceiver;
    std::ofstream(dir + "/burst_sender.py") << kBurstSender;
    FILE* receiver = popen(topo.in(topo.cli, std::string(TVX_PYTHON) + " " + dir + "/burst_receiver.py").c_str(), "r");
    ASSERT_NE(receiver, nullptr);
    EXPECT_NE(fgets(line, sizeof line, receiver), nullptr);
    EXPECT_EQ(std::string(line), "listening\n");
    constexpr int kBurst = 4000;
    EXPECT_EQ(sh(topo.in(topo.srv, std::string(TVX_PYTHON) + " " + dir + "/burst_sender.py " +
                                       std::to_string(kBurst))), 0);
    int received = -1, out_of_order = -1;
    ASSERT_NE(fgets(line, sizeof line, receiver), nullptr);
    ASSERT_EQ(std::sscanf(line, "%d %d", &received, &out_of_order), 2) << line;
    EXPECT_EQ(pclose(receiver), 0);
    EXPECT_GE(received, kBurst / 2) << "of " << kBurst;
    EXPECT_EQ(out_of_order, 0) << "of " << received << " received";
    // From the server's side, an address no session owns goes nowhere.
    EXPECT_NE(sh(topo.in(topo.srv, "ping -c 1 -W 1 10.8.0.9")), 0);
    tunnel.stop();
  }
  auto stats = server.stop();
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats["logins_accepted"], "1");
  EXPECT_GE(std::stoul(stats["tun_out"]), 6u) << "client packets written to the device";
  EXPECT_GE(std::stoul(stats["tun_in"]), 7u) << "replies and the unrouted echo read from it";
  EXPECT_GE(std::stoul(stats["packets_out"]), 6u) << "replies sent to the session";
  EXPECT_GE(std::stoul(stats["forward_unrouted"]), 1u);
  EXPECT_EQ(stats["forward_foreign_src"], "0");
  EXPECT_EQ(stats["tun_write_errors"], "0");
  // The echo's 2 MiB reached the device in merged runs, and came back whole.
  EXPECT_GT(std::stoul(stats["tun_merged"]), 0u);
  EXPECT_EQ(stats["udp_rx_overflow"], "0");
  EXPECT_GT(std::stoul(stats["ceiling_packets_per_s"]), 0u);
#else
  FAIL() << "built without the tunnel executable";
#endif
}

}  // namespace
