#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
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
// Packets read ahead while no read is outstanding (the queue is busy with the
// last batch); beyond this the kernel's queue holds them.
constexpr std::size_t kReadAhead = 1024;
// Pooled buffers the reader takes at once, one lock for all.
constexpr std::size_t kSpareBuffers = 64;
// Packets waiting for the writer thread; more are dropped, as by a full
// device queue.
constexpr std::size_t kWriteQueue = 1024;
// Every batch the writer thread is not busy with is written by the caller
// itself, a stream's as well as a lone echo's: waking the thread for each
// receive batch, and its sleep after, cost more than the kernel's work the
// caller then does inside the write. Each batch still merges its TCP runs;
// the thread takes only what comes while another caller writes.
constexpr std::size_t kWriteInline = kWriteQueue;
constexpr std::chrono::milliseconds kWriteInlineAfter{0};

// What the kernel refuses at once: nothing to write, too long, or neither
// IPv4 nor IPv6.
bool writable(const Bytes& p) {
  if (p.empty() || p.size() > kMaxPacket) return false;
  const int version = p[0] >> 4;
  return version == 4 || version == 6;
}

}  // namespace

struct TunPacketFlow::Reader : std::enable_shared_from_this<Reader> {
  std::shared_ptr<TunDevice> device;
  // Wakes the reader's poll: to stop, or to hand over what it read ahead.
  net::UniqueFd wake_fd;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ReadHandler> handlers;
  std::deque<Bytes> packets;
  std::deque<int> families;
  bool stopping = false;
  bool device_broken = false;  // the reader's own
  std::thread thread;

  void kick() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd.get(), &one, sizeof one);
  }

  void run() {
    // Room for a merged TCP packet of the kernel's largest (64 KiB).
    Bytes buf(net::kVnetHeaderSize + kMaxPacket + 1);
    // Every packet handed over is in a buffer of the process's pool; the
    // session gives it back once the plane has its bytes.
    std::vector<Bytes> spare;
    auto pooled = [&spare]() {
      if (spare.empty()) packet_buffers().take(kSpareBuffers, spare);
      Bytes b = std::move(spare.back());
      spare.pop_back();
      return b;
    };
    for (;;) {
      std::size_t room;
      {
        std::unique_lock lock(mu);
        if (stopping) return;
        if (!packets.empty() && !handlers.empty()) {
          ReadHandler h = std::move(handlers.front());
          handlers.pop_front();
          const std::size_t n = std::min(packets.size(), kMaxBatch);
          std::vector<Bytes> batch(std::make_move_iterator(packets.begin()),
                                   std::make_move_iterator(packets.begin() + static_cast<std::ptrdiff_t>(n)));
          std::vector<int> protocols(families.begin(), families.begin() + static_cast<std::ptrdiff_t>(n));
          packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(n));
          families.erase(families.begin(), families.begin() + static_cast<std::ptrdiff_t>(n));
          lock.unlock();
          h(std::move(batch), std::move(protocols));
          continue;
        }
        if (device_broken && packets.empty()) return;
        if (device_broken || packets.size() >= kReadAhead) {
          // A read handed what was read ahead over on its own thread makes
          // room too.
          cv.wait(lock, [&] { return stopping || !handlers.empty() || (!device_broken && packets.size() < kReadAhead); });
          continue;
        }
        room = std::min(kReadAhead - packets.size(), kMaxBatch);
      }
      pollfd fds[2] = {{device->fd(), POLLIN, 0}, {wake_fd.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;  // nothing sensible is left to do; reads stay outstanding
      }
      if (fds[1].revents) {
        std::uint64_t v;
        while (::read(wake_fd.get(), &v, sizeof v) > 0) {
        }
      }
      if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) continue;
      std::vector<Bytes> got;
      std::vector<int> got_families;
      bool broken = false;
      while (got.size() < room) {
        const ssize_t n = ::read(device->fd(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          broken = true;
          break;
        }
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
      if (got.empty()) {
        // A device that fails every read would spin the poll; the reader
        // then only hands over what it read before, and a read after that
        // stays outstanding, as it would with no packets at all.
        if (broken || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
          std::lock_guard lock(mu);
          device_broken = true;
        }
        continue;
      }
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i < got.size(); ++i) {
        packets.push_back(std::move(got[i]));
        families.push_back(got_families[i]);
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
          kWriteInlineAfter)) {}

TunPacketFlow::~TunPacketFlow() {
  if (!reader_) return;
  {
    std::lock_guard lock(reader_->mu);
    reader_->stopping = true;
  }
  reader_->cv.notify_all();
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
    if (!reader->wake_fd) return;  // no reader: the read never completes
    reader->handlers.push_back(std::move(handler));
    reader->thread = std::thread([r = reader] {
      pthread_setname_np(pthread_self(), "tvx-tun-read");
      r->run();
    });
    reader_ = std::move(reader);
    return;
  }
  std::vector<Bytes> batch;
  std::vector<int> protocols;
  bool waiting_packets = false;
  {
    std::lock_guard lock(reader_->mu);
    if (reader_->handlers.empty() && !reader_->packets.empty() && !reader_->stopping) {
      // Read ahead while the caller was busy: handed over here, on the
      // caller's thread, in order; the reader is not woken for them.
      auto& r = *reader_;
      const auto n = static_cast<std::ptrdiff_t>(std::min(r.packets.size(), kMaxBatch));
      batch.assign(std::make_move_iterator(r.packets.begin()), std::make_move_iterator(r.packets.begin() + n));
      protocols.assign(r.families.begin(), r.families.begin() + n);
      r.packets.erase(r.packets.begin(), r.packets.begin() + n);
      r.families.erase(r.families.begin(), r.families.begin() + n);
    } else {
      reader_->handlers.push_back(std::move(handler));
      waiting_packets = !reader_->packets.empty();
    }
  }
  // The reader waits for a handler, or for room when it has read ahead all
  // it keeps.
  reader_->cv.notify_all();
  // Packets read ahead go out now, not with the next one the device gives.
  if (waiting_packets) reader_->kick();
  if (!batch.empty()) handler(std::move(batch), std::move(protocols));
}

bool TunPacketFlow::write_packets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) {
  return write_packets(std::vector<Bytes>(packets), protocols);
}

bool TunPacketFlow::write_packets(std::vector<Bytes>&& packets, const std::vector<int>&) {
  const auto refused = std::remove_if(packets.begin(), packets.end(), [](const Bytes& p) { return !writable(p); });
  const bool ok = refused == packets.end();
  packets.erase(refused, packets.end());
  return writer_->submit(std::move(packets)) && ok;
}

std::uint64_t TunPacketFlow::device_writes() const { return device_writer_->writes(); }

}  // namespace tvx::platform
