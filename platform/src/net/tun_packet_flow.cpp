#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "net/tun_writer.h"
#include "net/unique_fd.h"
#include "net/vnet_header.h"
#include "platform/buffer_pool.h"
#include "platform/tun.h"

namespace tvx::platform {
namespace {

constexpr std::size_t kMaxBatch = 256;
constexpr std::size_t kMaxPacket = 65535;
// The device's own queue (500 packets as the kernel makes it) holds what
// arrives while the session works off a batch: nothing is read ahead then.
// Raised to hold a burst as long as the queue's stalls; never lowered.
constexpr int kDeviceQueue = 2048;
// Pooled buffers the reader takes at once, one lock for all.
constexpr std::size_t kSpareBuffers = 64;
// Packets waiting for the writer thread; more are dropped, as by a full
// device queue.
constexpr std::size_t kWriteQueue = 1024;
// A batch the writer thread is not busy with is written by the caller itself
// when it costs few writes: TCP segments (a stream's runs go merged, a write
// per run) and at most two other packets (a lone echo). Waking the thread for
// each receive batch, and its sleep after, cost more than such writes. A
// batch of many other packets (a UDP stream: a write each) goes to the
// thread, so the kernel's work inside those writes runs beside the
// decryption of the next datagrams instead of holding up the receive.
constexpr std::size_t kWriteInline = kWriteQueue;
constexpr std::chrono::milliseconds kWriteInlineAfter{0};
constexpr std::size_t kWriteInlineOthers = 2;

bool few_writes(const std::vector<Bytes>& packets) {
  std::size_t others = 0;
  for (const Bytes& p : packets) {
    const bool tcp4 = p.size() >= 20 && p[0] >> 4 == 4 && p[9] == IPPROTO_TCP;
    if (!tcp4 && ++others > kWriteInlineOthers) return false;
  }
  return true;
}

// What the kernel refuses at once: nothing to write, too long, or neither
// IPv4 nor IPv6.
bool writable(const Bytes& p) {
  if (p.empty() || p.size() > kMaxPacket) return false;
  const int version = p[0] >> 4;
  return version == 4 || version == 6;
}

void raise_queue(const TunDevice& device) {
  net::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, device.name().data(), std::min<std::size_t>(device.name().size(), IFNAMSIZ - 1));
  if (::ioctl(s.get(), SIOCGIFTXQLEN, &ifr) != 0 || ifr.ifr_qlen >= kDeviceQueue) return;
  ifr.ifr_qlen = kDeviceQueue;
  (void)::ioctl(s.get(), SIOCSIFTXQLEN, &ifr);
}

}  // namespace

// Who reads the device, one at a time so the order holds: the caller of a
// read, on its own thread, while nothing waits to be handed over; or the
// reader thread, once a read found the device dry ("armed"). Disarmed, the
// device is not watched at all: in a stream the session comes back for more
// before the device runs dry, and no thread wakes another; a lone packet
// after a dry read wakes only the reader, which hands it over.
struct TunPacketFlow::Reader : std::enable_shared_from_this<Reader> {
  std::shared_ptr<TunDevice> device;
  // Wakes the reader: to stop, or to hand over what waits.
  net::UniqueFd wake_fd;
  // The reader's epoll set: wake_fd, and the device one-shot while armed.
  net::UniqueFd poll_fd;
  std::mutex mu;
  std::deque<ReadHandler> handlers;
  // Read, not yet handed over (what one read gave past a batch).
  std::deque<Bytes> packets;
  std::deque<int> families;
  bool stopping = false;
  bool device_broken = false;
  bool caller_reading = false;  // a caller reads the device on its thread
  // The reader thread owns the device: it watches it, or reads it, or hands
  // over what it read. Only that thread clears it.
  bool armed = false;
  bool registered = false;  // the device's one-shot watch is set
  bool added = false;       // the device is in the epoll set
  std::thread thread;
  // Scratch of whoever reads: one reader at a time (see above). Room for a
  // merged TCP packet of the kernel's largest (64 KiB).
  Bytes buf = Bytes(net::kVnetHeaderSize + kMaxPacket + 1);
  // Every packet handed over is in a buffer of the process's pool; the
  // session gives it back once the plane has its bytes.
  std::vector<Bytes> spare;

  void kick() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd.get(), &one, sizeof one);
  }

  Bytes pooled() {
    if (spare.empty()) packet_buffers().take(kSpareBuffers, spare);
    Bytes b = std::move(spare.back());
    spare.pop_back();
    return b;
  }

  // Reads the device until it runs dry or a batch came, cutting merged TCP
  // runs into their segments. Answers true when a read failed with nothing
  // read before it (a broken device); a failure after some packets is met
  // again by the next read.
  bool read_device(std::vector<Bytes>& got, std::vector<int>& got_families) {
    while (got.size() < kMaxBatch) {
      const ssize_t n = ::read(device->fd(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return got.empty();
      const auto packet = net::read_packet(buf.data(), static_cast<std::size_t>(n));
      if (!packet) {
        // A TCP run the stack handed over whole (the device takes TSO):
        // cut here into the segments it stands for, one read for all.
        net::split_tcp4(buf.data(), static_cast<std::size_t>(n), [&](std::size_t len) {
          Bytes& b = got.emplace_back(pooled());
          b.resize(len);
          got_families.push_back(AF_INET);
          return b.data();
        });
        continue;
      }
      const auto first = buf.begin() + static_cast<std::ptrdiff_t>(packet->first);
      // Anything but IPv4 and IPv6 has no address family to report.
      const int version = *first >> 4;
      const int family = version == 4 ? AF_INET : version == 6 ? AF_INET6 : 0;
      if (family == 0) continue;
      got.emplace_back(pooled()).assign(first, first + static_cast<std::ptrdiff_t>(packet->second));
      got_families.push_back(family);
    }
    return false;
  }

  // Caller holds mu. Hands the device to the reader thread for the handlers
  // waiting: what was read waits to be handed over at once, else the next
  // arrival wakes it.
  void arm_locked() {
    if (!packets.empty()) {
      armed = true;
      return kick();
    }
    if (device_broken) return;
    armed = true;
    watch_locked();
  }

  // Caller holds mu and armed is set.
  void watch_locked() {
    if (registered || device_broken) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.fd = device->fd();
    if (::epoll_ctl(poll_fd.get(), added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, device->fd(), &ev) != 0) {
      // No way to learn of the next packet: the reads stay outstanding, as
      // on a device that fails.
      device_broken = true;
      kick();
      return;
    }
    added = registered = true;
  }

  // Caller holds mu. Up to a batch of what was read ahead.
  void take_locked(std::vector<Bytes>& batch, std::vector<int>& protocols) {
    const auto n = static_cast<std::ptrdiff_t>(std::min(packets.size(), kMaxBatch));
    batch.assign(std::make_move_iterator(packets.begin()), std::make_move_iterator(packets.begin() + n));
    protocols.assign(families.begin(), families.begin() + n);
    packets.erase(packets.begin(), packets.begin() + n);
    families.erase(families.begin(), families.begin() + n);
  }

  // Caller holds mu. What one read gave past a batch waits for the next read.
  void keep_locked(std::vector<Bytes>& got, std::vector<int>& got_families, std::size_t from) {
    for (std::size_t i = from; i < got.size(); ++i) {
      packets.push_back(std::move(got[i]));
      families.push_back(got_families[i]);
    }
    got.resize(std::min(got.size(), from));
    got_families.resize(got.size());
  }

  // A read made on the caller's thread (the session's queue). The handler
  // runs there with what the device had; a dry device arms the reader.
  void read(ReadHandler handler) {
    std::unique_lock lock(mu);
    if (stopping) return;
    if (!handlers.empty() || armed || caller_reading) {
      // Served in turn after the reads before it.
      handlers.push_back(std::move(handler));
      if (!armed && !caller_reading) arm_locked();
      return;
    }
    std::vector<Bytes> got;
    std::vector<int> got_families;
    if (!packets.empty()) {
      // Read before, past a batch: handed over first, here.
      take_locked(got, got_families);
      lock.unlock();
      return handler(std::move(got), std::move(got_families));
    }
    if (device_broken) {
      // Stays outstanding, as a read with no packets at all would.
      handlers.push_back(std::move(handler));
      return;
    }
    caller_reading = true;
    lock.unlock();
    const bool broken = read_device(got, got_families);
    lock.lock();
    caller_reading = false;
    if (stopping) {
      packet_buffers().give(got);
      return;
    }
    if (got.empty()) {
      if (broken) device_broken = true;
      // Called before any read queued meanwhile: answered first.
      handlers.push_front(std::move(handler));
      arm_locked();
      return;
    }
    keep_locked(got, got_families, kMaxBatch);
    // Reads queued while this one read: the reader serves them.
    if (!handlers.empty()) arm_locked();
    lock.unlock();
    handler(std::move(got), std::move(got_families));
  }

  void run() {
    for (;;) {
      epoll_event events[2];
      const int n = ::epoll_wait(poll_fd.get(), events, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nothing sensible is left to do; reads stay outstanding
      }
      bool arrival = false;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == wake_fd.get()) {
          std::uint64_t v;
          while (::read(wake_fd.get(), &v, sizeof v) > 0) {
          }
        } else {
          arrival = true;
        }
      }
      std::unique_lock lock(mu);
      if (stopping) return;
      if (arrival) {
        // The event took the one-shot watch away.
        registered = false;
        if (armed) {
          std::vector<Bytes> got;
          std::vector<int> got_families;
          lock.unlock();
          const bool broken = read_device(got, got_families);
          lock.lock();
          if (stopping) {
            packet_buffers().give(got);
            return;
          }
          if (broken) device_broken = true;
          keep_locked(got, got_families, 0);
        }
      }
      while (armed) {
        if (packets.empty() || handlers.empty()) {
          if (handlers.empty() || device_broken) {
            armed = false;
          } else {
            watch_locked();
          }
          break;
        }
        ReadHandler h = std::move(handlers.front());
        handlers.pop_front();
        std::vector<Bytes> batch;
        std::vector<int> protocols;
        take_locked(batch, protocols);
        // With no read left outstanding the device goes back to its callers
        // (a read the handler makes reads it there).
        if (handlers.empty()) armed = false;
        lock.unlock();
        h(std::move(batch), std::move(protocols));
        lock.lock();
        if (stopping) return;
      }
    }
  }
};

TunPacketFlow::TunPacketFlow(std::shared_ptr<TunDevice> device, bool coalesce)
    : device_(std::move(device)),
      device_writer_(std::make_shared<net::TunWriter>(
          [d = device_](const iovec* iov, int count) {
            std::size_t want = 0;
            for (int i = 0; i < count; ++i) want += iov[i].iov_len;
            ssize_t n;
            do {
              n = ::writev(d->fd(), iov, count);
            } while (n < 0 && errno == EINTR);
            if (n < 0) return errno;
            return n == static_cast<ssize_t>(want) ? 0 : EIO;
          },
          coalesce)),
      writer_(std::make_unique<PacketWriter>(
          kWriteQueue, [w = device_writer_](std::vector<Bytes>& batch) { return w->write(batch); }, kWriteInline,
          kWriteInlineAfter)) {
  raise_queue(*device_);
}

TunPacketFlow::~TunPacketFlow() {
  if (!reader_) return;
  {
    std::lock_guard lock(reader_->mu);
    reader_->stopping = true;
  }
  reader_->kick();
  // A handler that drops the flow runs on the reader thread itself.
  if (reader_->thread.get_id() == std::this_thread::get_id()) {
    reader_->thread.detach();
  } else {
    reader_->thread.join();
  }
}

void TunPacketFlow::read_packets(ReadHandler handler) {
  if (!reader_) {
    auto reader = std::make_shared<Reader>();
    reader->device = device_;
    reader->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    reader->poll_fd.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!reader->wake_fd || !reader->poll_fd) return;  // no reader: the read never completes
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = reader->wake_fd.get();
    if (::epoll_ctl(reader->poll_fd.get(), EPOLL_CTL_ADD, reader->wake_fd.get(), &ev) != 0) return;
    reader->thread = std::thread([r = reader] {
      pthread_setname_np(pthread_self(), "tvx-tun-read");
      r->run();
    });
    reader_ = std::move(reader);
  }
  // The handler may drop the flow: the reader lives on until the call is over.
  const std::shared_ptr<Reader> reader = reader_;
  reader->read(std::move(handler));
}

bool TunPacketFlow::write_packets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) {
  return write_packets(std::vector<Bytes>(packets), protocols);
}

bool TunPacketFlow::write_packets(std::vector<Bytes>&& packets, const std::vector<int>&) {
  const auto refused = std::remove_if(packets.begin(), packets.end(), [](const Bytes& p) { return !writable(p); });
  const bool ok = refused == packets.end();
  packets.erase(refused, packets.end());
  const bool here = few_writes(packets);
  return writer_->submit(std::move(packets), here) && ok;
}

std::uint64_t TunPacketFlow::device_writes() const { return device_writer_->writes(); }

}  // namespace tvx::platform
