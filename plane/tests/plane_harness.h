#pragma once
// Driving a plane through its C interface against the stand-in access server
// over real UDP on 127.0.0.1, with a clock the test owns. What the plane sends
// is read back with the stand-in's own codecs, a reading independent of ours.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_support.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/text.h"
#include "access_server/control.h"
#include "access_server/envelope.h"
#include "proto/dev_info.h"
#include "tolvex_ffi.h"
#include "tvx_plane.h"

namespace tvx::plane_test {

using Bytes = std::vector<std::uint8_t>;

inline std::string random_hex(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t off = 0; off < n; off += 64) {
    const std::size_t k = std::min<std::size_t>(64, n - off);
    if (tvx_random_bytes(b.data() + off, k) != static_cast<int32_t>(k)) ADD_FAILURE() << "random bytes";
  }
  return text::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

inline Bytes hex_bytes(const std::string& hex) {
  auto s = text::from_hex(hex);
  if (!s) return {};
  return Bytes(s->begin(), s->end());
}

inline std::string dev_info_b64() {
  proto::DevInfo d;
  d.devuuid = "5f0c1e2a-device";
  d.cliver = "1.0.0";
  d.osver = "Linux 6";
  d.devtype = 3;
  d.nettype = 1;
  auto raw = d.encode();
  return base64::encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

struct PlaneKeys {
  std::string server_pub = random_hex(32);
  std::string client_priv = random_hex(32);
  std::string aes = random_hex(32);
  std::string shuf = random_hex(16);
};

// A document with the four keys and a valid login of uid 4242.
inline json::Value base_config(const PlaneKeys& k) {
  json::Value doc = json::Value::object();
  doc["server_pub"] = k.server_pub;
  doc["client_priv"] = k.client_priv;
  doc["aes_key"] = k.aes;
  doc["shuf_key"] = k.shuf;
  doc["loginUid"] = "4242";
  doc["loginToken"] = "token-0123456789";
  doc["loginDevInfo"] = dev_info_b64();
  return doc;
}

inline TvxPlaneHandle* create(const json::Value& doc) { return tvx_plane_create(doc.dump().c_str()); }

struct HandleDeleter {
  void operator()(TvxPlaneHandle* h) const {
    tvx_plane_shutdown(h);
    tvx_plane_destroy(h);
  }
};
using PlanePtr = std::unique_ptr<TvxPlaneHandle, HandleDeleter>;

// A UDP socket on 127.0.0.1 connected to the server's port.
class UdpLink {
 public:
  explicit UdpLink(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "udp socket";
  }
  ~UdpLink() {
    if (fd_ >= 0) close(fd_);
  }
  UdpLink(const UdpLink&) = delete;
  UdpLink& operator=(const UdpLink&) = delete;

  // A server that is gone answers with ICMP; the send error is of no interest.
  void send(const std::uint8_t* p, std::size_t n) { (void)::send(fd_, p, n, 0); }

  // Waits up to timeout_ms for a first datagram, then takes what is there.
  std::vector<Bytes> receive(int timeout_ms) {
    std::vector<Bytes> out;
    pollfd p{fd_, POLLIN, 0};
    if (timeout_ms > 0 && poll(&p, 1, timeout_ms) <= 0) return out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// What the stand-in's codecs make of a datagram the plane sent.
struct Seen {
  bool control = false;
  std::uint8_t cmd = 0;
  std::uint32_t seq = 0;
  std::string notice_name;  // single-fragment notices only
};

inline std::optional<Seen> inspect(const Bytes& datagram, const Bytes& shuf, const Bytes& aes) {
  using namespace tvx::access;
  auto opened = open_envelope(view(datagram), view(shuf));
  if (!opened.payload || opened.payload->empty()) return std::nullopt;
  const Bytes& p = *opened.payload;
  Seen s;
  if (p[0] != 0) return s;
  auto h = decode_header(View(p).subspan(1));
  if (!h) return std::nullopt;
  s.control = true;
  s.cmd = h->cmd;
  s.seq = h->seq;
  if (h->cmd == kNotice) {
    auto fields = open_body(view(aes), h->seq, View(p).subspan(1 + kHeaderSize));
    if (!fields) return s;
    Reader r(view(*fields));
    uint32_t id = 0;
    Bytes chunk;
    if (r.u32(id) && r.blob(chunk)) {
      Reader c(view(chunk));
      Bytes name;
      if (c.blob(name)) s.notice_name.assign(name.begin(), name.end());
    }
  }
  return s;
}

// Moves datagrams between one plane and the server, on the test's clock.
class Driver {
 public:
  Driver(TvxPlaneHandle* h, std::uint16_t port, std::uint64_t start_ms) : h_(h), link_(port), now_(start_ms) {
    EXPECT_EQ(tvx_plane_set_clock(h_, now_), 0);
  }

  std::uint64_t now() const { return now_; }
  int status() { return tvx_plane_status(h_); }

  // Every datagram the plane has queued goes out; `on_sent` sees each first.
  void flush_out() {
    std::vector<std::uint8_t> buf(TVX_PLANE_MAX_DATAGRAM);
    for (;;) {
      const int32_t n = tvx_plane_pull(h_, buf.data(), buf.size());
      ASSERT_GE(n, 0);
      if (n == 0) break;
      Bytes d(buf.begin(), buf.begin() + n);
      if (on_sent) on_sent(now_, d);
      if (!muted) link_.send(d.data(), d.size());
    }
  }

  void pump_in(int wait_ms) {
    for (auto& d : link_.receive(wait_ms)) {
      if (muted) continue;
      ASSERT_EQ(tvx_plane_set_clock(h_, now_), 0);
      ASSERT_EQ(tvx_plane_push(h_, d.data(), d.size()), 0);
      flush_out();
    }
  }

  // Moves the clock to `ms` with one tick, then exchanges datagrams.
  void tick_to(std::uint64_t ms, int wait_ms = 0) {
    now_ = ms;
    ASSERT_EQ(tvx_plane_tick(h_, now_), 0);
    flush_out();
    pump_in(wait_ms);
  }

  // Steps of step_ms on the test's clock, each waiting up to wait_ms of real
  // time for the server, until pred holds or budget_ms have passed.
  bool run_until(const std::function<bool()>& pred, std::uint64_t budget_ms, std::uint64_t step_ms = 50,
                 int wait_ms = 3) {
    const std::uint64_t end = now_ + budget_ms;
    flush_out();
    while (!pred()) {
      if (now_ >= end) return false;
      tick_to(std::min(end, now_ + step_ms), wait_ms);
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return true;
  }

  std::function<void(std::uint64_t, const Bytes&)> on_sent;
  // Drops everything in both directions, as a server that went silent.
  bool muted = false;

 private:
  TvxPlaneHandle* h_;
  UdpLink link_;
  std::uint64_t now_;
};

// The stand-in with the test's shuffle key; its public key becomes "server_pub".
struct Server {
  access_test::AccessServerProcess proc;
  bool start(PlaneKeys& keys, std::vector<std::string> args) {
    args.push_back("--quiet");
    if (!proc.start(TVX_ACCESS_SERVER_EXE, keys.shuf, std::move(args))) return false;
    keys.server_pub = proc.public_key_hex();
    return true;
  }
};

}  // namespace tvx::plane_test
