// The plane against the stand-in access server over real UDP on 127.0.0.1.
// The test owns the plane's clock and runs it faster than real time while real
// datagrams cross, so deadlines and keep-alives are reached without sleeping.

#include <set>

#include <gtest/gtest.h>

#include "plane_harness.h"

namespace tvx::plane_test {
namespace {

constexpr std::uint64_t kStart = 10'000'000;  // well past the 120 s keep-alive origin

struct Fixture {
  PlaneKeys keys;
  Server server;
  PlanePtr plane;
  std::unique_ptr<Driver> driver;

  // Starts the server with `args`, then a plane from the document `edit` leaves.
  bool begin(std::vector<std::string> args, const std::function<void(json::Value&)>& edit = {}) {
    if (!server.start(keys, std::move(args))) return false;
    json::Value doc = base_config(keys);
    if (edit) edit(doc);
    plane.reset(create(doc));
    if (!plane) return false;
    driver = std::make_unique<Driver>(plane.get(), server.proc.port(), kStart);
    return tvx_plane_start(plane.get()) == 0;
  }
  int status() { return tvx_plane_status(plane.get()); }
  bool wait_status(int want, std::uint64_t budget_ms) {
    return driver->run_until([&] { return status() == want; }, budget_ms);
  }
};

TEST(PlaneLogin, ReadyBeforeTheDeadline) {
  Fixture f;
  ASSERT_TRUE(f.begin({"--login", "accept"}));
  EXPECT_EQ(f.status(), TVX_PLANE_PENDING);
  ASSERT_TRUE(f.wait_status(TVX_PLANE_READY, 7900));
  EXPECT_LT(f.driver->now(), kStart + 8000);
  // Ready stays ready while the server keeps answering.
  f.driver->run_until([] { return false; }, 20'000, 500);
  EXPECT_EQ(f.status(), TVX_PLANE_READY);
}

TEST(PlaneLogin, OutcomesOfTheServersAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"rejected", {"--login", "reject", "--ret", "-7"}, TVX_PLANE_REJECTED},
      {"another uid", {"--login", "wrong-uid"}, TVX_PLANE_ENDED},
      {"undecodable answer", {"--login", "garbage"}, TVX_PLANE_ENDED},
      {"key change during the handshake", {"--login", "key-change"}, TVX_PLANE_ENDED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.begin(c.args));
    ASSERT_TRUE(f.wait_status(c.status, 7900));
    // Terminal: it stays, the queues stay empty and nothing more is carried.
    f.driver->run_until([] { return false; }, 30'000, 500);
    EXPECT_EQ(f.status(), c.status);
    std::uint8_t buf[2048];
    EXPECT_EQ(tvx_plane_pull(f.plane.get(), buf, sizeof buf), 0);
    EXPECT_EQ(tvx_plane_take_tun(f.plane.get(), buf, sizeof buf), 0);
    EXPECT_EQ(tvx_plane_tun_send(f.plane.get(), buf, 40), -2);
    EXPECT_EQ(tvx_plane_start(f.plane.get()), -2);
  }
}

TEST(PlaneLogin, SilentServerTimesOutAtTheDeadline) {
  Fixture f;
  ASSERT_TRUE(f.begin({"--login", "silent"}));
  ASSERT_FALSE(f.wait_status(TVX_PLANE_TIMED_OUT, 7999));
  EXPECT_EQ(f.status(), TVX_PLANE_PENDING);
  EXPECT_EQ(f.driver->now(), kStart + 7999);
  f.driver->tick_to(kStart + 8000);
  EXPECT_EQ(f.status(), TVX_PLANE_TIMED_OUT);
  std::uint8_t buf[64];
  EXPECT_EQ(tvx_plane_pull(f.plane.get(), buf, sizeof buf), 0);
}

TEST(PlaneLogin, ServerGoneAfterReadyEndsThePlane) {
  Fixture f;
  ASSERT_TRUE(f.begin({"--login", "accept"}));
  ASSERT_TRUE(f.wait_status(TVX_PLANE_READY, 7900));
  f.server.proc.stop();
  f.driver->muted = true;
  // The next keep-alive goes unanswered; once it is given up, more than 30 s
  // after the handshake, the peer is dead.
  ASSERT_TRUE(f.driver->run_until([&] { return f.status() == TVX_PLANE_ENDED; }, 200'000, 50, 0));
  EXPECT_GT(f.driver->now(), kStart + 120'000);
  std::uint8_t buf[64];
  EXPECT_EQ(tvx_plane_pull(f.plane.get(), buf, sizeof buf), 0);
  EXPECT_EQ(tvx_plane_tun_send(f.plane.get(), buf, sizeof buf), -2);
}

TEST(PlaneKeepAlive, EveryTwoMinutesAndOnCheckPeer) {
  Fixture f;
  ASSERT_TRUE(f.begin({"--login", "accept"}));
  const Bytes shuf = hex_bytes(f.keys.shuf), aes = hex_bytes(f.keys.aes);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> pings;  // clock, sequence number
  std::set<std::uint32_t> seen;
  f.driver->on_sent = [&](std::uint64_t now, const Bytes& d) {
    auto s = inspect(d, shuf, aes);
    if (s && s->control && s->cmd == 5 && s->notice_name == ".ping" && seen.insert(s->seq).second) {
      pings.emplace_back(now, s->seq);
    }
  };
  ASSERT_TRUE(f.wait_status(TVX_PLANE_READY, 7900));
  // The session starts with no keep-alive behind it, so the first goes at once.
  ASSERT_TRUE(f.driver->run_until([&] { return !pings.empty(); }, 1000));
  const std::uint64_t first = pings[0].first;
  const std::uint64_t due = (first / 1000 + 120) * 1000;
  // Quiet stretch in big steps, then to the millisecond before it is due.
  f.driver->run_until([] { return false; }, due - 1 - f.driver->now(), 1000, 2);
  f.driver->tick_to(due - 1, 5);
  EXPECT_EQ(pings.size(), 1u);
  f.driver->tick_to(due, 5);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[1].first, due);

  // After a wake the caller asks for one at once.
  f.driver->tick_to(due + 5000, 5);
  EXPECT_EQ(pings.size(), 2u);
  ASSERT_EQ(tvx_plane_check_peer(f.plane.get()), 0);
  EXPECT_EQ(pings.size(), 2u);  // no poll, nothing sent yet
  f.driver->tick_to(due + 5001, 5);
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(pings[2].first, due + 5001);
  EXPECT_EQ(f.status(), TVX_PLANE_READY);
  auto stats = f.server.proc.stop();
  EXPECT_GE(std::stoul(stats["pings"]), 3u);
}

TEST(PlaneKeepAlive, CheckPeerEarlyOnTheClock) {
  // A plane whose clock is still below 120 s wraps the last keep-alive time
  // below zero; the next poll must still send one.
  PlaneKeys keys;
  Server server;
  ASSERT_TRUE(server.start(keys, {"--login", "accept"}));
  PlanePtr plane(create(base_config(keys)));
  ASSERT_NE(plane, nullptr);
  Driver d(plane.get(), server.proc.port(), 1000);
  std::uint64_t pings_at = 0;
  const Bytes shuf = hex_bytes(keys.shuf), aes = hex_bytes(keys.aes);
  int pings = 0;
  d.on_sent = [&](std::uint64_t now, const Bytes& dg) {
    auto s = inspect(dg, shuf, aes);
    if (s && s->control && s->cmd == 5 && s->notice_name == ".ping") {
      ++pings;
      pings_at = now;
    }
  };
  ASSERT_EQ(tvx_plane_start(plane.get()), 0);
  ASSERT_TRUE(d.run_until([&] { return tvx_plane_status(plane.get()) == TVX_PLANE_READY; }, 7000));
  d.run_until([] { return false; }, 2000, 50, 2);
  EXPECT_EQ(pings, 0);  // clock / 1000 is still below 120
  ASSERT_EQ(tvx_plane_check_peer(plane.get()), 0);
  d.tick_to(d.now() + 1, 5);
  EXPECT_EQ(pings, 1);
  EXPECT_EQ(pings_at, d.now());
}

// A fake IPv4 packet carrying its own number, so order and identity show.
Bytes numbered_packet(std::uint32_t n, std::size_t size) {
  Bytes p(size);
  p[0] = 0x45;
  for (std::size_t i = 1; i < size; ++i) p[i] = static_cast<std::uint8_t>((n * 131 + i * 7) ^ (i >> 8));
  p[4] = static_cast<std::uint8_t>(n >> 24);
  p[5] = static_cast<std::uint8_t>(n >> 16);
  p[6] = static_cast<std::uint8_t>(n >> 8);
  p[7] = static_cast<std::uint8_t>(n);
  return p;
}

std::vector<Bytes> take_all(TvxPlaneHandle* h) {
  std::vector<Bytes> out;
  std::vector<std::uint8_t> buf(TVX_PLANE_MAX_DATAGRAM);
  for (;;) {
    const int32_t n = tvx_plane_take_tun(h, buf.data(), buf.size());
    if (n <= 0) break;
    out.emplace_back(buf.begin(), buf.begin() + n);
  }
  return out;
}

// Real time for the data tests: the stand-in's transports run on its own
// clock, so the plane's must keep pace with it.
std::uint64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000 + std::uint64_t(ts.tv_nsec) / 1000000;
}

TEST(PlaneData, KcpDeliversEverythingOnceAndInOrderThroughLoss) {
  Fixture f;
  ASSERT_TRUE(f.begin({"--login", "accept", "--data", "echo", "--loss", "0.1", "--reorder", "0.1",
                       "--loss-scope", "data", "--seed", "7", "--lifetime", "120"},
                      [](json::Value& d) { d["data_mode"] = "kcp"; }));
  ASSERT_TRUE(f.wait_status(TVX_PLANE_READY, 7900));
  const std::uint64_t base = f.driver->now() - mono_ms();
  constexpr std::uint32_t kPackets = 400;
  std::vector<Bytes> got;
  std::uint32_t sent = 0;
  const std::uint64_t give_up = mono_ms() + 60'000;
  while (got.size() < kPackets && mono_ms() < give_up) {
    for (int burst = 0; burst < 4 && sent < kPackets; ++burst, ++sent) {
      const Bytes p = numbered_packet(sent, 200 + (sent * 37) % 1800);  // some span two segments
      ASSERT_EQ(tvx_plane_tun_send(f.plane.get(), p.data(), p.size()), 0);
    }
    f.driver->tick_to(base + mono_ms(), 2);
    for (auto& p : take_all(f.plane.get())) got.push_back(std::move(p));
  }
  ASSERT_EQ(got.size(), kPackets);
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    ASSERT_EQ(got[i], numbered_packet(i, 200 + (i * 37) % 1800)) << "packet " << i;
  }
  // Settle: nothing more arrives after everything did.
  f.driver->run_until([] { return false; }, 1000, 50, 5);
  EXPECT_TRUE(take_all(f.plane.get()).empty());
  auto stats = f.server.proc.stop();
  EXPECT_GT(std::stoul(stats["sim_dropped_in"]) + std::stoul(stats["sim_dropped_out"]), 0u);
  EXPECT_GT(std::stoul(stats["sim_reordered"]), 0u);
  EXPECT_EQ(f.status(), TVX_PLANE_READY);
}

TEST(PlaneData, FecThroughTwentyPercentLoss) {
  Fixture f;
  ASSERT_TRUE(f.begin({"--login", "accept", "--data", "echo", "--loss", "0.2", "--loss-scope", "data", "--seed",
                       "11", "--lifetime", "120"}));
  ASSERT_TRUE(f.wait_status(TVX_PLANE_READY, 7900));
  const std::uint64_t base = f.driver->now() - mono_ms();
  constexpr std::uint32_t kPackets = 1200;
  std::set<Bytes> expected;
  std::vector<Bytes> got;
  std::uint32_t sent = 0;
  // Paced over about ten seconds, so several 3 s loss windows pass on both sides.
  const std::uint64_t t0 = mono_ms();
  while (mono_ms() < t0 + 11'000) {
    while (sent < kPackets && sent * 8 < mono_ms() - t0) {
      const Bytes p = numbered_packet(sent, 100 + (sent * 53) % 1300);
      expected.insert(p);
      ASSERT_EQ(tvx_plane_tun_send(f.plane.get(), p.data(), p.size()), 0);
      ++sent;
    }
    f.driver->tick_to(base + mono_ms(), 2);
    for (auto& p : take_all(f.plane.get())) got.push_back(std::move(p));
  }
  ASSERT_EQ(sent, kPackets);
  std::set<Bytes> distinct;
  for (const auto& p : got) {
    EXPECT_TRUE(expected.count(p)) << "a delivered packet differs from every sent one";
    EXPECT_TRUE(distinct.insert(p).second) << "delivered twice";
  }
  const double fraction = double(distinct.size()) / kPackets;
  EXPECT_GT(fraction, 0.85) << distinct.size() << " of " << kPackets;
  // Both sides measured the loss and the reports moved the other's settings.
  const auto& fec = f.plane->plane.fec();
  EXPECT_LT(fec.smoothed_loss(), 30);
  EXPECT_GE(fec.smoothed_loss(), 10);
  auto stats = f.server.proc.stop();
  EXPECT_GT(std::stoul(stats["fec_reports_in"]), 0u);
  EXPECT_GT(std::stoul(stats["fec_reports_out"]), 0u);
  EXPECT_GT(std::stoul(stats["fec_rebuilt"]), 0u);
  const int server_heard = std::stoi(stats["fec_last_peer_report"]);
  EXPECT_GE(server_heard, 10);
  EXPECT_LE(server_heard, 35);
  RecordProperty("delivered_fraction", std::to_string(fraction));
}

}  // namespace
}  // namespace tvx::plane_test
