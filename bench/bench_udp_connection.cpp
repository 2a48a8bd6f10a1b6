// The tunnel's UDP path over loopback: one receive outstanding, every
// callback hopping onto a serial queue, an echo peer on its own thread.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/buffer_pool.h"
#include "platform/queue.h"
#include "platform/udp_connection.h"

namespace {

using namespace tvx::platform;

// A UDP socket bound to a free loopback port.
int loopback_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Sends every datagram back to where it came from until stopped.
class EchoPeer {
 public:
  EchoPeer() {
    fd_ = loopback_socket(port_);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n >= 0) ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  long count = 0;
  void add() {
    {
      std::lock_guard lock(mu);
      ++count;
    }
    cv.notify_all();
  }
  void wait_for(long n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return count >= n; });
  }
};

struct Rig {
  EchoPeer peer;
  std::shared_ptr<Queue> queue = make_serial_queue("bench.udp");
  std::shared_ptr<UdpConnection> conn = system_udp_connector()("127.0.0.1", peer.port());
  Signal ready, received;

  Rig() {
    conn->set_state_handler([this](ConnectionState s) {
      if (s == ConnectionState::ready) ready.add();
    });
    conn->start(queue);
    ready.wait_for(1);
  }
  ~Rig() { conn->cancel(); }

  // Re-arms after every datagram, as the tunnel's receive loop does.
  void receive_loop() {
    conn->receive_message([this](std::optional<Bytes> content, std::optional<Error>) {
      if (!content) return;
      received.add();
      receive_loop();
    });
  }
};

void BM_RoundTrip(benchmark::State& state) {
  Rig rig;
  rig.receive_loop();
  const Bytes datagram(static_cast<size_t>(state.range(0)), 0x5a);
  long n = 0;
  for (auto _ : state) {
    rig.conn->send(datagram, [](std::optional<Error>) {});
    rig.received.wait_for(++n);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RoundTrip)->Arg(64)->Arg(1400)->UseRealTime();

// Bursts of 32 datagrams in flight, as a pump drains a plane's queue.
void BM_Burst(benchmark::State& state) {
  Rig rig;
  rig.receive_loop();
  const Bytes datagram(1400, 0x5a);
  long n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 32; ++i) rig.conn->send(datagram, [](std::optional<Error>) {});
    n += 32;
    // Loopback may drop under load; count what comes back within the burst.
    std::unique_lock lock(rig.received.mu);
    rig.received.cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return rig.received.count >= n; });
    n = rig.received.count;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_Burst)->UseRealTime();

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// CPU seconds of this process's threads with the given name (utime + stime).
double threads_cpu_seconds(const std::string& name) {
  double total = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(dir + "/stat"), stat);
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    total += static_cast<double>(utime + stime) / tick;
  }
  ::closedir(d);
  return total;
}

// The pump's way: a queue task drains a burst of 32 datagrams of the given
// size, so they gather and leave together. Counts the datagrams the echo
// brought back, the process's CPU per datagram sent (the echo peer's share
// included) and the I/O thread's alone.
void BM_BurstFromQueue(benchmark::State& state) {
  Rig rig;
  rig.receive_loop();
  const Bytes datagram(static_cast<size_t>(state.range(0)), 0x5a);
  long n = 0, sent = 0;
  const double cpu0 = process_cpu_seconds();
  const double io0 = threads_cpu_seconds("tvx-udp-io");
  for (auto _ : state) {
    rig.queue->async([&] {
      for (int i = 0; i < 32; ++i) rig.conn->send(datagram, [](std::optional<Error>) {});
    });
    sent += 32;
    n += 32;
    std::unique_lock lock(rig.received.mu);
    rig.received.cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return rig.received.count >= n; });
    n = rig.received.count;
  }
  const double cpu = process_cpu_seconds() - cpu0;
  const double io = threads_cpu_seconds("tvx-udp-io") - io0;
  state.SetItemsProcessed(n);
  state.counters["cpu_us_per_dgram"] = sent ? cpu * 1e6 / static_cast<double>(sent) : 0;
  state.counters["io_us_per_dgram"] = sent ? io * 1e6 / static_cast<double>(sent) : 0;
  state.counters["returned"] = sent ? static_cast<double>(n) / static_cast<double>(sent) : 0;
}
BENCHMARK(BM_BurstFromQueue)->Arg(1400)->Arg(200)->UseRealTime();

// Takes everything sent to it in batches and counts it, until stopped.
class SinkPeer {
 public:
  SinkPeer() {
    fd_ = loopback_socket(port_);
    const int room = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    thread_ = std::thread([this] {
      static char buf[64][2048];
      mmsghdr msgs[64];
      iovec iov[64];
      for (int i = 0; i < 64; ++i) {
        iov[i] = {buf[i], sizeof buf[i]};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int r = ::recvmmsg(fd_, msgs, 64, MSG_DONTWAIT, nullptr);
        if (r > 0) got_ += r;
      }
    });
  }
  ~SinkPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  long got() const { return got_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> got_{0};
  std::thread thread_;
};

// Sending alone: a queue task drains 32 datagrams, the next burst follows
// their completions; a sink takes them with recvmmsg. CPU per datagram for
// the process (the sink's share included) and the I/O thread's alone.
// Mode 0: a fresh buffer and a completion per datagram; mode 1 as the pump
// sends: pooled buffers, the burst in one send_batch with one completion.
void BM_SendBurst(benchmark::State& state) {
  SinkPeer sink;
  auto queue = make_serial_queue("bench.udp");
  auto conn = system_udp_connector()("127.0.0.1", sink.port());
  Signal ready, done;
  conn->set_state_handler([&](ConnectionState s) {
    if (s == ConnectionState::ready) ready.add();
  });
  conn->start(queue);
  ready.wait_for(1);
  const Bytes datagram(static_cast<size_t>(state.range(0)), 0x5a);
  long sent = 0;
  const double cpu0 = process_cpu_seconds();
  const double io0 = threads_cpu_seconds("tvx-udp-io");
  const bool batched = state.range(1) == 1;
  long bursts = 0;
  for (auto _ : state) {
    queue->async([&] {
      if (!batched) {
        for (int i = 0; i < 32; ++i) conn->send(datagram, [&](std::optional<Error>) { done.add(); });
        return;
      }
      std::vector<Bytes> burst;
      for (int i = 0; i < 32; ++i) burst.push_back(packet_buffers().copy(datagram.data(), datagram.size()));
      conn->send_batch(burst, [&](std::optional<Error>) { done.add(); });
    });
    sent += 32;
    ++bursts;
    done.wait_for(batched ? bursts : sent);
  }
  const double cpu = process_cpu_seconds() - cpu0;
  const double io = threads_cpu_seconds("tvx-udp-io") - io0;
  conn->cancel();
  state.SetItemsProcessed(sent);
  state.counters["cpu_us_per_dgram"] = sent ? cpu * 1e6 / static_cast<double>(sent) : 0;
  state.counters["io_us_per_dgram"] = sent ? io * 1e6 / static_cast<double>(sent) : 0;
  state.counters["arrived"] = sent ? static_cast<double>(sink.got()) / static_cast<double>(sent) : 0;
}
BENCHMARK(BM_SendBurst)->Args({1400, 0})->Args({1400, 1})->Args({200, 0})->Args({200, 1})->UseRealTime();

}  // namespace
