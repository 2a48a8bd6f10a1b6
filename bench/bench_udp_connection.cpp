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
#include <mutex>
#include <thread>

#include "platform/queue.h"
#include "platform/udp_connection.h"

namespace {

using namespace tvx::platform;

// Sends every datagram back to where it came from until stopped.
class EchoPeer {
 public:
  EchoPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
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

}  // namespace
