// Plane states that need a server doing something unusual, against the
// stand-in's engine in-process on one clock: datagrams are handed across, or
// held back, by the test.

#include <cstring>

#include <gtest/gtest.h>

#include "access_server/envelope.h"
#include "access_server/kcp.h"
#include "access_server/packet.h"
#include "ready_plane.h"

namespace tvx::plane_test {
namespace {

// A server datagram around one KCP segment, sealed by the stand-in's code.
Bytes server_kcp(const InProcessWorld& w, std::uint8_t cmd, std::uint32_t sn, std::uint8_t data_byte) {
  access::Segment s;
  s.conv = 1;
  s.cmd = cmd;
  s.wnd = 1024;
  s.sn = sn;
  s.data = {0x45, data_byte};
  auto payload = access::build_server_data('!', access::view(access::encode_segment(s)), access::view(w.aes_key));
  access::XorShift rng(3);
  return *access::seal(access::view(*payload), access::view(w.shuf_key), rng);
}

TEST(PlaneKcp, DeadLinkRefusesPackets) {
  InProcessWorld w;
  ASSERT_TRUE(w.build("kcp", access::DataReply::Count));
  TvxPlaneHandle* h = w.handle.get();
  const std::uint8_t packet[40] = {0x45};
  ASSERT_EQ(tvx_plane_tun_send(h, packet, sizeof packet), 0);
  // Nothing reaches the server any more: the segment is sent again and again.
  std::vector<std::uint8_t> buf(TVX_PLANE_MAX_DATAGRAM);
  for (int i = 0; i < 400 && !w.plane().kcp().dead(); ++i) {
    while (tvx_plane_pull(h, buf.data(), buf.size()) > 0) {
    }
    w.now += 500;
    ASSERT_EQ(tvx_plane_tick(h, w.now), 0);
  }
  ASSERT_TRUE(w.plane().kcp().dead());
  while (tvx_plane_pull(h, buf.data(), buf.size()) > 0) {
  }
  // Reported, not swallowed; and nothing is queued for it.
  EXPECT_EQ(tvx_plane_tun_send(h, packet, sizeof packet), -2);
  EXPECT_EQ(tvx_plane_pull(h, buf.data(), buf.size()), 0);
  EXPECT_EQ(tvx_plane_status(h), TVX_PLANE_READY);
}

// One segment closing the window, then a flood from the virtual interface:
// every packet is taken as on a live link, the send buffer stays at its bound
// with nothing sent, and traffic flows again once the window opens.
TEST(PlaneKcp, ClosedWindowKeepsTheSendBufferBounded) {
  InProcessWorld w;
  ASSERT_TRUE(w.build("kcp", access::DataReply::Count));
  TvxPlaneHandle* h = w.handle.get();
  const Bytes closed = w.kcp_window_tell(0);
  ASSERT_EQ(tvx_plane_push(h, closed.data(), closed.size()), 0);
  std::vector<std::uint8_t> buf(TVX_PLANE_MAX_DATAGRAM);
  while (tvx_plane_pull(h, buf.data(), buf.size()) > 0) {
  }

  std::uint8_t packet[1400] = {0x45};
  for (int i = 0; i < 100000; ++i) {
    packet[1] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(tvx_plane_tun_send(h, packet, sizeof packet), 0) << i;
    if (i % 1000 == 0) {
      w.now += 50;
      ASSERT_EQ(tvx_plane_tick(h, w.now), 0);
    }
    ASSERT_LE(w.plane().kcp().send_buffered(), kcp::kMaxSendSegments);
  }
  EXPECT_EQ(w.plane().kcp().send_buffered(), kcp::kMaxSendSegments);
  EXPECT_LE(w.plane().kcp().send_buffered_bytes(), kcp::kMaxSendSegments * sizeof packet);
  EXPECT_EQ(w.plane().kcp().dropped_packets(), 100000u - kcp::kMaxSendSegments);
  EXPECT_EQ(w.plane().kcp().in_flight(), 0u);  // nothing was sent into the closed window
  EXPECT_EQ(tvx_plane_status(h), TVX_PLANE_READY);

  const Bytes open = w.kcp_window_tell(1024);
  ASSERT_EQ(tvx_plane_push(h, open.data(), open.size()), 0);
  for (int i = 0; i < 400 && w.plane().kcp().send_buffered() > 0; ++i) w.exchange(50);
  EXPECT_EQ(w.plane().kcp().send_buffered(), 0u);
  EXPECT_FALSE(w.plane().kcp().dead());
  EXPECT_EQ(tvx_plane_tun_send(h, packet, sizeof packet), 0);
}

TEST(PlaneKcp, FinishedPeerRefusesPacketsButStillDelivers) {
  InProcessWorld w;
  ASSERT_TRUE(w.build("kcp", access::DataReply::Count));
  TvxPlaneHandle* h = w.handle.get();
  const Bytes fin = server_kcp(w, access::kKcpPushFin, 0, 0xAA);
  ASSERT_EQ(tvx_plane_push(h, fin.data(), fin.size()), 0);
  std::uint8_t buf[64];
  ASSERT_EQ(tvx_plane_take_tun(h, buf, sizeof buf), 2);
  EXPECT_EQ(buf[1], 0xAA);
  const std::uint8_t packet[40] = {0x45};
  EXPECT_EQ(tvx_plane_tun_send(h, packet, sizeof packet), -2);
  const Bytes more = server_kcp(w, access::kKcpPush, 1, 0xBB);
  ASSERT_EQ(tvx_plane_push(h, more.data(), more.size()), 0);
  ASSERT_EQ(tvx_plane_take_tun(h, buf, sizeof buf), 2);
  EXPECT_EQ(buf[1], 0xBB);
}

TEST(PlaneKcp, AuthenticatingRefusesAndQueuesNothing) {
  InProcessWorld w;
  ASSERT_TRUE(w.prepare("kcp", access::DataReply::Count));
  TvxPlaneHandle* h = w.handle.get();
  w.exchange(10);  // the handshake is accepted; the login request waits in the queue
  ASSERT_TRUE(std::holds_alternative<plane::state::Authenticating>(w.plane().state()));
  const std::size_t queued = w.plane().io().outbound.size();
  ASSERT_GT(queued, 0u);
  const std::uint8_t packet[40] = {0x45};
  EXPECT_EQ(tvx_plane_tun_send(h, packet, sizeof packet), -2);
  EXPECT_EQ(w.plane().io().outbound.size(), queued);
  w.exchange(10);
  EXPECT_EQ(tvx_plane_status(h), TVX_PLANE_READY);
  EXPECT_EQ(tvx_plane_tun_send(h, packet, sizeof packet), 0);
}

TEST(PlaneIdle, WithoutLoginCarriesTrafficWhileReportingPending) {
  InProcessWorld w;
  w.server = std::make_unique<access::Server>(InProcessWorld::options(w.shuf_key, access::DataReply::Echo));
  const auto& pub = w.server->public_key();
  plane::Session session(Bytes(pub.begin(), pub.end()), Bytes(32, 0x42), w.aes_key, w.shuf_key, 77);
  w.handle.reset(new TvxPlaneHandle{{}, false, plane::Plane(std::move(session), plane::link::QueueIo{}, 1)});
  TvxPlaneHandle* h = w.handle.get();
  ASSERT_EQ(tvx_plane_set_clock(h, w.now), 0);
  ASSERT_EQ(tvx_plane_start(h), 0);
  for (int i = 0; i < 10; ++i) w.exchange(50);
  EXPECT_NE(w.plane().session().session_id, 0u);
  EXPECT_EQ(tvx_plane_status(h), TVX_PLANE_PENDING);
  const std::uint8_t packet[60] = {0x45, 1, 2, 3};
  ASSERT_EQ(tvx_plane_tun_send(h, packet, sizeof packet), 0);
  for (int i = 0; i < 5; ++i) w.exchange(50);
  std::uint8_t buf[256];
  ASSERT_EQ(tvx_plane_take_tun(h, buf, sizeof buf), 60);
  EXPECT_EQ(std::memcmp(buf, packet, sizeof packet), 0);
  EXPECT_EQ(tvx_plane_status(h), TVX_PLANE_PENDING);
  // An idle plane may send its handshake again.
  EXPECT_EQ(tvx_plane_start(h), 0);
}

TEST(PlaneTerminal, ChangesEmptyThePacketsNotYetTaken) {
  InProcessWorld w;
  ASSERT_TRUE(w.build("fec", access::DataReply::Echo));
  TvxPlaneHandle* h = w.handle.get();
  w.plane().tun_out().push_back(Bytes{0x45, 9});
  // The peer dies: nothing comes back while keep-alives go unanswered.
  std::vector<std::uint8_t> buf(TVX_PLANE_MAX_DATAGRAM);
  for (int i = 0; i < 400 && tvx_plane_status(h) == TVX_PLANE_READY; ++i) {
    while (tvx_plane_pull(h, buf.data(), buf.size()) > 0) {
    }
    w.now += 1000;
    ASSERT_EQ(tvx_plane_tick(h, w.now), 0);
  }
  EXPECT_EQ(tvx_plane_status(h), TVX_PLANE_ENDED);
  EXPECT_EQ(tvx_plane_take_tun(h, buf.data(), buf.size()), 0);
  EXPECT_EQ(tvx_plane_pull(h, buf.data(), buf.size()), 0);
  EXPECT_TRUE(w.plane().io().inbound.empty());
}

}  // namespace
}  // namespace tvx::plane_test
