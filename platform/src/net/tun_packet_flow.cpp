#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "net/unique_fd.h"
#include "platform/tun.h"

namespace tvx::platform {
namespace {

constexpr std::size_t kMaxBatch = 256;
constexpr std::size_t kMaxPacket = 65535;

}  // namespace

struct TunPacketFlow::Reader : std::enable_shared_from_this<Reader> {
  std::shared_ptr<TunDevice> device;
  net::UniqueFd stop_fd;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ReadHandler> handlers;
  bool stopping = false;
  std::thread thread;

  void run() {
    Bytes buf(kMaxPacket);
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !handlers.empty(); });
        if (stopping) return;
      }
      pollfd fds[2] = {{device->fd(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;  // nothing sensible is left to do; reads stay outstanding
      }
      if (fds[1].revents) return;
      std::vector<Bytes> packets;
      std::vector<int> protocols;
      bool broken = false;
      while (packets.size() < kMaxBatch) {
        const ssize_t n = ::read(device->fd(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          broken = true;
          break;
        }
        // Anything but IPv4 and IPv6 has no address family to report.
        const int version = buf[0] >> 4;
        const int family = version == 4 ? AF_INET : version == 6 ? AF_INET6 : 0;
        if (family == 0) continue;
        packets.emplace_back(buf.begin(), buf.begin() + n);
        protocols.push_back(family);
      }
      if (packets.empty()) {
        // A device that fails every read would spin the poll; the read then
        // stays outstanding, as it would with no packets at all.
        if (broken || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return;
        continue;
      }
      ReadHandler h;
      {
        std::lock_guard lock(mu);
        if (stopping || handlers.empty()) return;
        h = std::move(handlers.front());
        handlers.pop_front();
      }
      h(std::move(packets), std::move(protocols));
    }
  }
};

TunPacketFlow::TunPacketFlow(std::shared_ptr<TunDevice> device) : device_(std::move(device)) {}

TunPacketFlow::~TunPacketFlow() {
  if (!reader_) return;
  {
    std::lock_guard lock(reader_->mu);
    reader_->stopping = true;
  }
  reader_->cv.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(reader_->stop_fd.get(), &one, sizeof one);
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
    reader->stop_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!reader->stop_fd) return;  // no reader: the read never completes
    reader->handlers.push_back(std::move(handler));
    reader->thread = std::thread([r = reader] { r->run(); });
    reader_ = std::move(reader);
    return;
  }
  {
    std::lock_guard lock(reader_->mu);
    reader_->handlers.push_back(std::move(handler));
  }
  reader_->cv.notify_all();
}

bool TunPacketFlow::write_packets(const std::vector<Bytes>& packets, const std::vector<int>&) {
  bool ok = true;
  for (const Bytes& p : packets) {
    ssize_t n;
    do {
      n = ::write(device_->fd(), p.data(), p.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(p.size())) ok = false;
  }
  return ok;
}

}  // namespace tvx::platform
