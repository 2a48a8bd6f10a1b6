// TUN ingest as the tunnel reads it: 1350-byte packets routed into a TUN
// device in a private network namespace, read by TunPacketFlow, each batch
// hopping onto a serial queue that spends `work` ns per packet (the plane's
// share) and then asks for the next batch, as the tunnel's read loop does.
// Each burst is sent as fast as one socket can; the time of a burst runs
// from its first send to its last packet read, so the rate is the reader's
// sustained one; what the device could not hold meanwhile is the dropped
// share. Needs root (it makes its own network namespace).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/queue.h"
#include "platform/tun.h"

namespace {

using namespace tvx::platform;

int sh(const std::string& command) { return std::system(command.c_str()); }

struct Rig {
  std::shared_ptr<TunDevice> device;
  std::unique_ptr<TunPacketFlow> flow;
  std::shared_ptr<Queue> queue = make_serial_queue("bench.tun");
  int sender = -1;
  std::atomic<long> read{0};
  std::atomic<long> work_ns{0};
  std::atomic<std::int64_t> last_read_ns{0};

  std::string setup() {
    if (::geteuid() != 0) return "needs root";
    if (::unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed";
    auto dev = TunDevice::open("tvxb%d");
    if (!dev) return "no TUN device";
    device = *dev;
    const std::string name = device->name();
    if (sh("ip link set lo up && ip addr add 10.9.0.1/24 dev " + name + " && ip link set " + name +
           " up txqueuelen 500") != 0) {
      return "ip failed";
    }
    flow = std::make_unique<TunPacketFlow>(device);
    sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
    if (::connect(sender, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return "connect failed";
    arm();
    return "";
  }

  void arm() {
    flow->read_packets([this](std::vector<Bytes> packets, std::vector<int>) {
      queue->async([this, n = static_cast<long>(packets.size())] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(work_ns.load() * n);
        while (std::chrono::steady_clock::now() < until) {
        }
        read += n;
        last_read_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        arm();
      });
    });
  }
};

Rig& rig() {
  static Rig* r = new Rig;  // the namespace and the reader live for the process
  return *r;
}

void BM_TunIngest(benchmark::State& state) {
  static const std::string why = rig().setup();
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  Rig& r = rig();
  r.work_ns = state.range(0);
  constexpr long kBurst = 4000;
  const std::string payload(1350 - 28, 'x');
  long sent = 0, got = 0;
  for (auto _ : state) {
    const long before = r.read.load();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < kBurst; ++i) {
      if (::send(r.sender, payload.data(), payload.size(), 0) > 0) ++sent;
    }
    // Until everything arrived or nothing more comes for 50 ms.
    long last = -1;
    auto quiet_since = std::chrono::steady_clock::now();
    for (;;) {
      const long now = r.read.load() - before;
      if (now >= kBurst) break;
      if (now != last) {
        last = now;
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since > std::chrono::milliseconds(50)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    got += r.read.load() - before;
    const auto last_read = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(r.last_read_ns.load()));
    state.SetIterationTime(std::chrono::duration<double>(std::max(last_read - start, std::chrono::steady_clock::duration(1))).count());
  }
  state.SetItemsProcessed(got);
  state.counters["dropped_pct"] = sent > 0 ? 100.0 * static_cast<double>(sent - got) / static_cast<double>(sent) : 0;
}
BENCHMARK(BM_TunIngest)->ArgName("work_ns")->Arg(0)->Arg(3000)->Arg(6000)->UseManualTime()->Iterations(20);

}  // namespace
