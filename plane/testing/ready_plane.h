#pragma once
// A plane logged in to the stand-in server's engine in the same process, with
// fixed keys and seeds: datagrams are handed across directly on one clock.
// For the fuzzer and the benchmarks, which need a ready plane without sockets.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "plane.h"
#include "access_server/envelope.h"
#include "access_server/kcp.h"
#include "access_server/packet.h"
#include "access_server/server.h"
#include "tolvex_ffi.h"

namespace tvx::plane_test {

using Bytes = std::vector<std::uint8_t>;

struct InProcessWorld {
  static constexpr std::uint64_t kUid = 4242;
  static constexpr tvx::access::PeerId kPeer = 0x7F0000010001;

  Bytes aes_key = Bytes(32, 0x11);
  Bytes shuf_key = Bytes(16, 0x22);
  std::unique_ptr<tvx::access::Server> server;
  std::unique_ptr<TvxPlaneHandle> handle;
  std::uint64_t now = 1'000'000;
  // Every datagram the server sent, in order.
  std::vector<Bytes> from_server;

  static tvx::access::ServerOptions options(const Bytes& shuf, tvx::access::DataReply reply) {
    tvx::access::ServerOptions o;
    for (std::size_t i = 0; i < o.private_key.size(); ++i) o.private_key[i] = static_cast<std::uint8_t>(0x30 + i);
    o.shuf_key = shuf;
    o.seed = 99;
    o.session_id = 0x1122334455667788ull;
    o.data = reply;
    return o;
  }

  // A plane that has queued its handshake, and the server; false on a fault.
  bool prepare(const std::string& mode, tvx::access::DataReply reply) {
    server = std::make_unique<tvx::access::Server>(options(shuf_key, reply));
    const auto& pub = server->public_key();
    plane::Session session(Bytes(pub.begin(), pub.end()), Bytes(32, 0x42), aes_key, shuf_key, 1000);
    plane::Plane p(std::move(session), plane::link::QueueIo{}, 0x5EED);
    if (!p.set_data_mode(mode)) return false;
    plane::udp_frame::VpnLoginRequest req;
    req.uid = kUid;
    req.token.assign(Bytes{'t', 'o', 'k', 'e', 'n'});
    req.dev_info.devuuid = "dev";
    req.dev_info.cliver = "1";
    req.dev_info.osver = "linux";
    req.timestamp_ms = 1;
    if (!p.configure_account_login(std::move(req))) return false;
    handle.reset(new TvxPlaneHandle{{}, false, std::move(p)});
    from_server.clear();
    return tvx_plane_set_clock(handle.get(), now) == 0 && tvx_plane_start(handle.get()) == 0;
  }

  // False when the plane did not get ready.
  bool build(const std::string& mode = "fec", tvx::access::DataReply reply = tvx::access::DataReply::Echo) {
    if (!prepare(mode, reply)) return false;
    for (int i = 0; i < 40 && tvx_plane_status(handle.get()) != TVX_PLANE_READY; ++i) exchange(50);
    return tvx_plane_status(handle.get()) == TVX_PLANE_READY;
  }

  // Plane to server, server to plane, then a tick of `advance_ms`.
  void exchange(std::uint64_t advance_ms) {
    std::vector<tvx::access::Outgoing> out;
    std::vector<std::uint8_t> buf(TVX_PLANE_MAX_DATAGRAM);
    for (;;) {
      const int32_t n = tvx_plane_pull(handle.get(), buf.data(), buf.size());
      if (n <= 0) break;
      server->receive(kPeer, tvx::access::View(buf.data(), static_cast<std::size_t>(n)), now, out);
    }
    server->tick(now, out);
    for (auto& o : out) {
      from_server.push_back(o.datagram);
      (void)tvx_plane_set_clock(handle.get(), now);
      (void)tvx_plane_push(handle.get(), o.datagram.data(), o.datagram.size());
    }
    now += advance_ms;
    (void)tvx_plane_tick(handle.get(), now);
  }

  plane::Plane& plane() { return handle->plane; }

  // A KCP window tell from the server advertising `wnd`, acknowledging nothing new.
  Bytes kcp_window_tell(std::uint16_t wnd) const {
    tvx::access::Segment s;
    s.conv = 1;
    s.cmd = tvx::access::kKcpTell;
    s.wnd = wnd;
    auto payload = tvx::access::build_server_data('!', tvx::access::view(tvx::access::encode_segment(s)),
                                                  tvx::access::view(aes_key));
    tvx::access::XorShift rng(5);
    return *tvx::access::seal(tvx::access::view(*payload), tvx::access::view(shuf_key), rng);
  }
};

}  // namespace tvx::plane_test
