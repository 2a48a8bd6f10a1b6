// The data path of an attempt: what the plane's status and the answers of its
// calls do to a running tunnel, the packets in both directions, connection
// events and wake.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/session_rig.h"

namespace tvx::tunnel_test {
namespace {

// How a running tunnel's attempt ended: the code it logged in again with, or
// the code the tunnel was cancelled with.
struct Outcome {
  // The number of a tunnel error, such as 1006.
  long code = 0;
  // True for a new login, false for a cancelled tunnel; the same code with a different flag is a
  // different outcome.
  bool retried = false;
  bool operator==(const Outcome&) const = default;
};

// A cancel wins over any re-login in the log; otherwise the first re-login entry counts, so
// callers clear the log after bring-up to keep older entries out. Empty means the attempt goes on.
std::optional<Outcome> outcome(const Rig& rig, const LogCapture& log) {
  if (!rig.ops.cancels.empty()) return Outcome{rig.ops.cancels.back().code, false};
  for (const auto& m : log.messages()) {
    const std::string prefix = "tunnel_login_again code=";
    // The digits after the prefix are the code: "tunnel_login_again code=1007" gives {1007, true}.
    if (m.rfind(prefix, 0) == 0) return Outcome{std::stol(m.substr(prefix.size())), true};
  }
  return std::nullopt;
}

constexpr Outcome relogin(long code) { return {code, true}; }
constexpr Outcome cancelled(long code) { return {code, false}; }

// A running tunnel whose path went away: its re-login attempt is current and waiting.
void start_relogin(Rig& rig, LogCapture& log) {
  // A failed ASSERT in here or in run() returns from that helper alone, so the calling test would
  // carry on.
  rig.run();
  rig.connection()->set_state(ConnectionState::waiting);
  // Losing the path asks for the settings to be removed, and the re-login waits for this answer.
  ASSERT_TRUE(rig.ops.complete_settings());
  // Covers the delay before the re-login, after which a second connection exists.
  rig.advance(200ms);
  ASSERT_EQ(rig.net.made.size(), 2u);
  // Removes the entries of the first attempt's end, so that outcome() reads what happens to the
  // second.
  log.entries.clear();
}

// Of the statuses listed, rejected alone cancels the tunnel; the other endings log in again.
// Values outside the known set, and pending once the tunnel runs, count as internal errors with
// 1007.
TEST(Pump, StatusOfARunningPlane) {
  struct Case {
    const char* name;
    std::int32_t status;
    std::optional<Outcome> want;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"ready goes on", TVX_PLANE_READY, std::nullopt, nullptr},
      {"pending outside waiting", TVX_PLANE_PENDING, relogin(1007), nullptr},
      {"rejected", TVX_PLANE_REJECTED, cancelled(1003), nullptr},
      {"ended", TVX_PLANE_ENDED, relogin(1006), "protocol_session_ended"},
      {"timed out", TVX_PLANE_TIMED_OUT, relogin(1004), nullptr},
      {"bad handle", -1, relogin(1007), nullptr},
      {"unknown status", 9, relogin(1007), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Rig rig;
    rig.run();
    log.entries.clear();
    rig.plane()->status = c.status;
    // The new status takes effect at the next tick.
    rig.advance(50ms);
    EXPECT_EQ(outcome(rig, log), c.want);
    // The status's own entry, if any, comes first; a re-login writes only its own.
    auto m = log.messages();
    // For an ended plane the log reads "protocol_session_ended", then "tunnel_login_again
    // code=1006"; removing the first leaves the re-login entry at m[0] for the check below.
    if (c.logged) {
      ASSERT_FALSE(m.empty());
      EXPECT_EQ(m[0], c.logged);
      m.erase(m.begin());
    }
    if (c.want && c.want->retried) {
      ASSERT_FALSE(m.empty());
      EXPECT_EQ(m[0], "tunnel_login_again code=" + std::to_string(c.want->code));
    }
    if (c.want) {
      // This is still the old connection, since the removal of the settings is unanswered and no
      // new one has been made.
      EXPECT_TRUE(rig.connection()->cancelled);
      // An empty value is the request to remove the settings, made for a re-login and for a cancel
      // alike.
      EXPECT_EQ(rig.ops.settings_requested.back(), std::nullopt);
      EXPECT_EQ(rig.ops.reasserting, c.want->retried ? std::vector<bool>{true} : std::vector<bool>{});
    } else {
      EXPECT_FALSE(rig.connection()->cancelled);
    }
  }
}

// A failing plane call ends the attempt with 1007, unless the plane's own status names a more
// exact reason, which then wins.
TEST(Pump, FailedCallsBeforeThePump) {
  struct Case {
    const char* name;
    std::function<void(PlaneScript&)> script;
    bool datagram;  // a datagram arrives (else a tick)
    Outcome want;
  };
  // The failure is met either on a received datagram or on a tick. The pull answer of 65536 is
  // positive, so it tests a length beyond the buffer and not an error code.
  const std::vector<Case> cases = {
      {"tick fails", [](PlaneScript& p) { p.tick_rc = -2; }, false, relogin(1007)},
      {"push of a bad argument", [](PlaneScript& p) { p.push_rc = -1; }, true, relogin(1007)},
      {"push fails", [](PlaneScript& p) { p.push_rc = -2; }, true, relogin(1007)},
      {"push too long", [](PlaneScript& p) { p.push_rc = -3; }, true, relogin(1007)},
      {"clock refused before a push", [](PlaneScript& p) { p.set_clock_rc = -1; }, true, relogin(1007)},
      {"ended takes precedence over a failed push",
       [](PlaneScript& p) {
         // Both the call and the status report trouble; the status decides, giving 1006 where the
         // failed push alone gives 1007.
         p.push_rc = -2;
         p.status = TVX_PLANE_ENDED;
       },
       true, relogin(1006)},
      {"rejected takes precedence over a failed push",
       [](PlaneScript& p) {
         // Here the precedence also decides the kind of ending: a cancel in place of another
         // login.
         p.push_rc = -2;
         p.status = TVX_PLANE_REJECTED;
       },
       true, cancelled(1003)},
      {"timed out takes precedence over a failed tick",
       [](PlaneScript& p) {
         // The same rule on the tick path: 1004 in place of 1007.
         p.tick_rc = -2;
         p.status = TVX_PLANE_TIMED_OUT;
       },
       false, relogin(1004)},
      {"pull answers the buffer is too small", [](PlaneScript& p) { p.pull_rc = -2; }, false, relogin(1007)},
      {"pull answers more than the buffer", [](PlaneScript& p) { p.pull_rc = 65536; }, false, relogin(1007)},
      {"take answers the buffer is too small", [](PlaneScript& p) { p.take_rc = -2; }, false, relogin(1007)},
      {"take answers a bad handle", [](PlaneScript& p) { p.take_rc = -1; }, true, relogin(1007)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Rig rig;
    rig.run();
    log.entries.clear();
    // Applied after run(), since these failures would otherwise hit the bring-up.
    c.script(*rig.plane());
    if (c.datagram) {
      // The datagram is handled before deliver returns, so no run of the queue is needed.
      ASSERT_TRUE(rig.connection()->deliver(Bytes{1, 2, 3}));
    } else {
      rig.advance(50ms);
    }
    EXPECT_EQ(outcome(rig, log), c.want);
  }
}

TEST(Pump, PacketsForTheInterfaceGoInOneWrite) {
  Rig rig;
  rig.run();
  // Compared against a baseline, so writes made during bring-up do not matter.
  const auto writes = rig.ops.writes.size();
  rig.advance(200ms);
  EXPECT_EQ(rig.ops.writes.size(), writes) << "no write without packets";
  rig.plane()->incoming = {{0x45, 1}, {0x45, 2, 2}, {0x45, 3}};
  rig.advance(50ms);
  ASSERT_EQ(rig.ops.writes.size(), writes + 1);
  EXPECT_EQ(rig.ops.writes.back(), (std::vector<Bytes>{{0x45, 1}, {0x45, 2, 2}, {0x45, 3}}));
  // One protocol entry goes with each packet, so three packets need three.
  EXPECT_EQ(rig.ops.write_protocols.back(), (std::vector<int>{2, 2, 2}));
  EXPECT_TRUE(rig.plane()->incoming.empty());
}

// Pulls and takes go straight into pooled buffers of a fixed room; what does
// not fit comes through the bridge's own buffer, and only what fits no buffer
// is refused.
TEST(Pump, PacketsOfEverySizeCrossIntact) {
  auto filled = [](std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    if (n) b[0] = 0x45;
    return b;
  };
  const std::vector<std::size_t> sizes = {1, 1350, 2047, 2048, 2049, 9000, 65535};
  LogCapture log;
  Rig rig;
  rig.run();
  log.entries.clear();
  std::vector<Bytes> packets, datagrams;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    packets.push_back(filled(sizes[i], static_cast<std::uint8_t>(i)));
    datagrams.push_back(filled(sizes[i], static_cast<std::uint8_t>(100 + i)));
  }
  rig.plane()->incoming.assign(packets.begin(), packets.end());
  rig.plane()->outgoing.assign(datagrams.begin(), datagrams.end());
  const auto sent = rig.connection()->sent.size();
  rig.advance(50ms);
  ASSERT_FALSE(rig.ops.writes.empty());
  EXPECT_EQ(rig.ops.writes.back(), packets);
  ASSERT_GE(rig.connection()->sent.size(), sent + datagrams.size());
  EXPECT_EQ(std::vector<Bytes>(rig.connection()->sent.end() - static_cast<std::ptrdiff_t>(datagrams.size()),
                               rig.connection()->sent.end()),
            datagrams);
  EXPECT_EQ(outcome(rig, log), std::nullopt);

  // Larger than any buffer: the attempt ends, and nothing half taken is written.
  const auto writes = rig.ops.writes.size();
  rig.plane()->incoming = {filled(10, 1), filled(65536, 2)};
  rig.advance(50ms);
  EXPECT_EQ(rig.ops.writes.size(), writes);
  EXPECT_EQ(outcome(rig, log), relogin(1007));
}

// A refused write is treated like a failed plane call: the attempt ends with 1007 and a new login
// follows.
TEST(Pump, SystemRefusingPacketsEndsTheAttempt) {
  LogCapture log;
  Rig rig;
  rig.run();
  log.entries.clear();
  rig.ops.write_result = false;
  rig.plane()->incoming = {{0x45, 1}};
  rig.advance(50ms);
  EXPECT_EQ(outcome(rig, log), relogin(1007));
}

TEST(Pump, PacketsDeliveredBeforeTheStartSucceeds) {
  // What the plane holds when the settings are in place reaches the interface first.
  Rig rig;
  rig.start();
  rig.log_in();
  // Set while the settings request is still open, so the packet is waiting when the installation
  // is confirmed.
  rig.plane()->incoming = {{0x45, 7}};
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.queue->run_ready();
  ASSERT_EQ(rig.ops.writes.size(), 1u);
  EXPECT_EQ(rig.ops.writes[0], (std::vector<Bytes>{{0x45, 7}}));
  ASSERT_EQ(rig.start_results.size(), 1u);
  EXPECT_EQ(rig.start_results[0], std::nullopt);
}

// Packets for the interface share one write, but datagrams must keep their boundaries: three
// queued ones become three sends in the same order.
TEST(Pump, DatagramsAreSentInOrderEachAsOneMessage) {
  Rig rig;
  rig.run();
  // Drops what was sent during bring-up, so the comparison below is exact.
  rig.connection()->sent.clear();
  rig.plane()->outgoing = {{1}, {2, 2}, {3, 3, 3}};
  rig.advance(50ms);
  EXPECT_EQ(rig.connection()->sent, (std::vector<Bytes>{{1}, {2, 2}, {3, 3, 3}}));
  // Lets anything the sends left on the queue run; successful sends must not end the connection.
  rig.queue->run_ready();
  EXPECT_FALSE(rig.connection()->cancelled);
}

TEST(ReadLoop, PacketsFromTheInterfaceReachThePlane) {
  Rig rig;
  rig.run();
  ASSERT_EQ(rig.ops.read_calls, 1);
  // A datagram waiting in the plane makes the pump visible: it is sent without the clock moving.
  rig.plane()->outgoing = {{9}};
  rig.connection()->sent.clear();
  ASSERT_TRUE(rig.ops.complete_read({{0x45, 1}, {0x45, 2}}));
  EXPECT_TRUE(rig.plane()->tun_sent.empty()) << "the packets hop onto the queue";
  rig.queue->run_ready();
  EXPECT_EQ(rig.plane()->tun_sent, (std::vector<Bytes>{{0x45, 1}, {0x45, 2}}));
  EXPECT_EQ(rig.connection()->sent, (std::vector<Bytes>{{9}})) << "a pump follows";
  // The next read is asked for after the packets of the last one have been handed over.
  EXPECT_EQ(rig.ops.read_calls, 2);
}

// A backlog of datagrams past what the uplink takes pauses reading the
// interface until it is down again; the packets read meanwhile wait in the
// kernel, not in memory here.
TEST(ReadLoop, ABacklogOfDatagramsPausesReadingUntilItIsDown) {
  {
    SCOPED_TRACE("below the bound: the next read at once");
    Rig rig;
    rig.run();
    rig.connection()->queued = 4095;
    ASSERT_TRUE(rig.ops.complete_read({{0x45, 1}}));
    rig.queue->run_ready();
    EXPECT_EQ(rig.ops.read_calls, 2);
    EXPECT_FALSE(rig.connection()->drained);
  }
  {
    SCOPED_TRACE("at the bound: reading waits for the backlog");
    Rig rig;
    rig.run();
    auto conn = rig.connection();
    conn->queued = 4096;
    ASSERT_TRUE(rig.ops.complete_read({{0x45, 1}}));
    rig.queue->run_ready();
    EXPECT_EQ(rig.plane()->tun_sent, (std::vector<Bytes>{{0x45, 1}})) << "what was read still goes";
    EXPECT_EQ(rig.ops.read_calls, 1);
    ASSERT_TRUE(conn->drained);
    EXPECT_EQ(conn->drained_below, 1024u);
    rig.advance(200ms);
    EXPECT_EQ(rig.ops.read_calls, 1) << "no read while the backlog stands";
    conn->queued = 1000;
    std::exchange(conn->drained, nullptr)();
    EXPECT_EQ(rig.ops.read_calls, 2);
    ASSERT_TRUE(rig.ops.complete_read({{0x45, 2}}));
    rig.queue->run_ready();
    EXPECT_EQ(rig.plane()->tun_sent, (std::vector<Bytes>{{0x45, 1}, {0x45, 2}}));
    EXPECT_EQ(rig.ops.read_calls, 3);
  }
  {
    SCOPED_TRACE("the attempt ends while paused: the next attempt reads");
    LogCapture log;
    Rig rig;
    rig.run();
    log.entries.clear();
    auto old = rig.connection();
    old->queued = 5000;
    ASSERT_TRUE(rig.ops.complete_read({{0x45, 1}}));
    rig.queue->run_ready();
    ASSERT_TRUE(old->drained);
    old->set_state(ConnectionState::failed);
    rig.queue->run_ready();
    EXPECT_TRUE(old->cancelled);
    EXPECT_EQ(outcome(rig, log), relogin(1006));
    EXPECT_EQ(rig.ops.read_calls, 2) << "the ended flow's backlog no longer holds reading";
    EXPECT_EQ(std::count_if(rig.ops.reads.begin(), rig.ops.reads.end(), [](const auto& r) { return bool(r); }), 1)
        << "one read outstanding, not two";
  }
}

// The refused packet ends the loop over the batch, so the second one is not offered to the plane,
// and no new read is asked for.
TEST(ReadLoop, RefusedPacketEndsTheAttemptAndDropsTheRest) {
  LogCapture log;
  Rig rig;
  rig.run();
  log.entries.clear();
  rig.plane()->tun_send_rc = -2;
  ASSERT_TRUE(rig.ops.complete_read({{0x45, 1}, {0x45, 2}}));
  rig.queue->run_ready();
  // The fake records a packet even when it refuses it, hence one entry and not none.
  EXPECT_EQ(rig.planes.made[0]->tun_sent.size(), 1u);
  EXPECT_EQ(outcome(rig, log), relogin(1007));
  EXPECT_EQ(rig.ops.read_calls, 1) << "the loop rests until an attempt runs again";
  // The re-login reaches running and reads again.
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.advance(200ms);
  // Works on the new connection and plane, since the rig's accessors return the latest ones.
  rig.bring_up();
  EXPECT_EQ(rig.ops.read_calls, 2);
}

// Packets read while no attempt is running are dropped, not kept for the next plane. Reading
// resumes when the re-login reaches running.
TEST(ReadLoop, ReadCompletingBetweenAttemptsIsDropped) {
  Rig rig;
  rig.run();
  rig.connection()->set_state(ConnectionState::waiting);
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.queue->run_ready();  // the re-login waits its delay
  ASSERT_TRUE(rig.ops.complete_read({{0x45, 1}}));
  rig.queue->run_ready();
  EXPECT_TRUE(rig.planes.made[0]->tun_sent.empty());
  EXPECT_EQ(rig.ops.read_calls, 1);
  rig.advance(200ms);
  rig.bring_up();
  EXPECT_EQ(rig.ops.read_calls, 2);
  // This is the second plane; the packet read between the attempts has not reached it late either.
  EXPECT_TRUE(rig.plane()->tun_sent.empty());
}

// A read belongs to the session and not to one attempt. Asked for under the first plane, it
// completes under the second, and its packet goes to the second.
TEST(ReadLoop, OutstandingReadFeedsTheNextRunningAttempt) {
  Rig rig;
  rig.run();
  rig.connection()->set_state(ConnectionState::waiting);
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.advance(200ms);
  rig.bring_up();
  EXPECT_EQ(rig.ops.read_calls, 1) << "no second read while one is outstanding";
  ASSERT_TRUE(rig.ops.complete_read({{0x45, 5}}));
  rig.queue->run_ready();
  EXPECT_EQ(rig.plane()->tun_sent, (std::vector<Bytes>{{0x45, 5}}));
  EXPECT_EQ(rig.ops.read_calls, 2);
}

TEST(Connection, EventsOfAWaitingAttempt) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> act;
    std::optional<Outcome> want;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"waiting before the first ready is ignored",
       [](Rig& r) { r.connection()->set_state(ConnectionState::waiting); }, std::nullopt, {}},
      {"setup and preparing are ignored",
       [](Rig& r) {
         r.connection()->set_state(ConnectionState::setup);
         r.connection()->set_state(ConnectionState::preparing);
       },
       std::nullopt, {}},
      {"failed", [](Rig& r) { r.connection()->set_state(ConnectionState::failed); }, relogin(1006),
       {"udp_connection_ended"}},
      {"cancelled", [](Rig& r) { r.connection()->set_state(ConnectionState::cancelled); }, relogin(1006),
       {"udp_connection_ended"}},
      {"clock refused at ready",
       [](Rig& r) {
         r.plane()->set_clock_rc = -1;
         r.connection()->set_state(ConnectionState::ready);
       },
       relogin(1007), {}},
      {"start refused at ready",
       [](Rig& r) {
         r.plane()->start_rc = -2;
         r.connection()->set_state(ConnectionState::ready);
       },
       relogin(1007), {}},
      {"receive fails",
       [](Rig& r) {
         r.connection()->set_state(ConnectionState::ready);
         r.connection()->deliver(std::nullopt, Error{"POSIX", 111, "Connection refused"});
       },
       relogin(1006), {"udp_receive_failed"}},
      {"send fails",
       [](Rig& r) {
         r.connection()->send_error = Error{"POSIX", 101, "Network is unreachable"};
         r.plane()->outgoing = {{1}};
         r.connection()->set_state(ConnectionState::ready);
         r.queue->run_ready();
       },
       relogin(1006), {"udp_send_failed"}},
      {"send in the middle of a pump's datagrams fails",
       [](Rig& r) {
         r.connection()->send_error = Error{"POSIX", 90, "Message too long"};
         r.connection()->send_error_at = 1;
         r.plane()->outgoing = {{1}, {2}, {3}};
         r.connection()->set_state(ConnectionState::ready);
         r.queue->run_ready();
       },
       relogin(1006), {"udp_send_failed"}},
      {"path lost after ready",
       [](Rig& r) {
         r.connection()->set_state(ConnectionState::ready);
         r.connection()->set_state(ConnectionState::waiting);
       },
       relogin(1006), {"udp_path_lost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Rig rig;
    start_relogin(rig, log);
    c.act(rig);
    EXPECT_EQ(outcome(rig, log), c.want);
    auto m = log.messages();
    if (c.want) m.pop_back();  // the re-login entry itself
    EXPECT_EQ(m, c.logged);
  }
}

// A pump's datagrams leave in order with one completion for all, on the
// last: the connection hands it the error of any before it.
TEST(Connection, PumpAsksOneCompletionForItsDatagrams) {
  Rig rig;
  rig.start();
  auto conn = rig.connection();
  rig.plane()->outgoing = {{1}, {2}, {3}, {4}, {5}};
  conn->set_state(ConnectionState::ready);
  EXPECT_EQ(conn->sent, (std::vector<Bytes>{{1}, {2}, {3}, {4}, {5}}));
  EXPECT_EQ(conn->send_handlers, 1);
  rig.plane()->outgoing = {{6}};
  ASSERT_TRUE(conn->deliver(std::nullopt));
  EXPECT_EQ(conn->sent.size(), 6u);
  EXPECT_EQ(conn->send_handlers, 2);
}

TEST(Connection, SecondReadyIsIgnoredAndEmptyReceivesRearm) {
  Rig rig;
  rig.start();
  auto conn = rig.connection();
  conn->set_state(ConnectionState::ready);
  // Repeating ready must neither start the plane again nor arm a second receive; both counts stay
  // at 1.
  conn->set_state(ConnectionState::ready);
  EXPECT_EQ(rig.plane()->starts, 1);
  EXPECT_EQ(conn->receives, 1);
  rig.plane()->outgoing = {{4}};
  // Neither data nor an error: nothing is pushed, but the loop goes on and the count of receives
  // rises from 1 to 2.
  ASSERT_TRUE(conn->deliver(std::nullopt));
  EXPECT_TRUE(rig.plane()->pushed.empty());
  EXPECT_EQ(conn->sent, (std::vector<Bytes>{{4}})) << "an empty receive still pumps";
  EXPECT_EQ(conn->receives, 2);
  EXPECT_TRUE(rig.start_results.empty());
}

// Several datagrams in one receive: each is pushed and pumped in turn, as
// separate receives would be; a failure part-way ends the batch and the loop.
TEST(Connection, BatchOfDatagramsIsHandledOneByOne) {
  using Received = platform::UdpConnection::Received;
  {
    SCOPED_TRACE("all pushed");
    Rig rig;
    rig.run();
    auto conn = rig.connection();
    // Bring-up has already armed a receive, so the checks count from here.
    const int receives = conn->receives;
    rig.plane()->outgoing = {{9}};
    std::vector<Received> batch;
    // Three datagrams of one byte each, so the order of the pushes can be read from their
    // contents.
    for (std::uint8_t b : {1, 2, 3}) batch.push_back({Bytes{b}, std::nullopt});
    ASSERT_TRUE(conn->deliver_batch(std::move(batch)));
    EXPECT_EQ(rig.plane()->pushed, (std::vector<Bytes>{{1}, {2}, {3}}));
    EXPECT_EQ(conn->sent.back(), Bytes{9});
    EXPECT_EQ(conn->receives, receives + 1) << "one receive armed after the batch";
  }
  {
    SCOPED_TRACE("error in the middle");
    LogCapture log;
    Rig rig;
    rig.run();
    auto conn = rig.connection();
    const int receives = conn->receives;
    std::vector<Received> batch;
    batch.push_back({Bytes{1}, std::nullopt});
    // The error sits between two good datagrams: 1 is pushed, 3 is dropped, and the attempt ends
    // with 1006.
    batch.push_back({std::nullopt, Error{"POSIX", 111, "Connection refused"}});
    batch.push_back({Bytes{3}, std::nullopt});
    ASSERT_TRUE(conn->deliver_batch(std::move(batch)));
    EXPECT_EQ(rig.plane()->pushed, (std::vector<Bytes>{{1}}));
    EXPECT_EQ(outcome(rig, log), relogin(1006));
    // No receive is armed after the failure, which is how the loop ends.
    EXPECT_EQ(conn->receives, receives);
  }
  {
    SCOPED_TRACE("push refused in the middle");
    LogCapture log;
    Rig rig;
    rig.run();
    auto conn = rig.connection();
    rig.plane()->push_rc = -2;
    std::vector<Received> batch;
    for (std::uint8_t b : {1, 2}) batch.push_back({Bytes{b}, std::nullopt});
    ASSERT_TRUE(conn->deliver_batch(std::move(batch)));
    // The refused datagram is recorded by the fake, while the one after it is not pushed at all.
    EXPECT_EQ(rig.plane()->pushed, (std::vector<Bytes>{{1}}));
    EXPECT_EQ(outcome(rig, log), relogin(1007));
  }
}

TEST(Connection, PacketsOfAReceiveBatchReachTheInterfaceInOneWrite) {
  using Received = platform::UdpConnection::Received;
  const Error refused{"POSIX", 111, "Connection refused"};
  struct Case {
    const char* name;
    std::vector<Received> batch;
    bool write_result;
    std::vector<Bytes> written;  // the one write the batch makes
    std::optional<Outcome> end;
  };
  const Case cases[] = {
      {"each datagram's packet, in order", {{Bytes{0x45, 1}, {}}, {Bytes{0x45, 2}, {}}, {Bytes{0x45, 3}, {}}}, true,
       {{0x45, 1}, {0x45, 2}, {0x45, 3}}, std::nullopt},
      {"what came before an error is still written",
       {{Bytes{0x45, 1}, {}}, {std::nullopt, refused}, {Bytes{0x45, 3}, {}}}, true, {{0x45, 1}}, relogin(1006)},
      {"the system refusing the write ends the attempt", {{Bytes{0x45, 1}, {}}, {Bytes{0x45, 2}, {}}}, false,
       {{0x45, 1}, {0x45, 2}}, relogin(1007)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Rig rig;
    rig.run();
    log.entries.clear();
    rig.plane()->echo_pushed = true;
    rig.ops.write_result = c.write_result;
    const auto writes = rig.ops.writes.size();
    auto batch = c.batch;
    ASSERT_TRUE(rig.connection()->deliver_batch(std::move(batch)));
    ASSERT_EQ(rig.ops.writes.size(), writes + 1) << "one hand-over to the interface for the batch";
    EXPECT_EQ(rig.ops.writes.back(), c.written);
    EXPECT_EQ(outcome(rig, log), c.end);
  }
}

TEST(Connection, CallbacksOfAnEndedAttemptDoNothing) {
  LogCapture log;
  Rig rig;
  start_relogin(rig, log);
  // The rig's connection() now returns the re-login's, so the first one is taken from the list.
  auto old = rig.net.made[0];
  // The first attempt's connection was cancelled; late events change nothing.
  EXPECT_TRUE(old->cancelled);
  EXPECT_FALSE(old->state_handler) << "the state handler is removed";
  // The old receive handler can still be called, here with data and an error together. Neither may
  // be logged or touch the new attempt.
  EXPECT_TRUE(old->deliver(Bytes{1}, Error{"POSIX", 9, "Bad file descriptor"}));
  rig.queue->run_ready();
  EXPECT_TRUE(log.entries.empty());
  EXPECT_FALSE(rig.connection()->cancelled);
}

TEST(Wake, KeepAliveOnlyWhileRunning) {
  Rig rig;
  rig.start();
  rig.session->wake();
  EXPECT_EQ(rig.plane()->check_peers, 0) << "waiting";
  rig.log_in();
  // Taken after the login, whose 50 ms already tick the plane; no time passes from here to the
  // checks, so any difference comes from wake.
  const int ticks = rig.plane()->ticks;
  rig.session->wake();
  EXPECT_EQ(rig.plane()->check_peers, 0) << "installing";
  EXPECT_EQ(rig.plane()->ticks, ticks);
  ASSERT_TRUE(rig.ops.complete_settings());
  rig.queue->run_ready();
  // The waiting datagram shows that wake also pumps: peers are checked once, the plane ticks once
  // and the result is sent, all within the call.
  rig.plane()->outgoing = {{0x0c}};
  rig.connection()->sent.clear();
  rig.session->wake();
  EXPECT_EQ(rig.plane()->check_peers, 1);
  EXPECT_EQ(rig.plane()->ticks, ticks + 1);
  EXPECT_EQ(rig.connection()->sent, (std::vector<Bytes>{{0x0c}}));
}

}  // namespace
}  // namespace tvx::tunnel_test

namespace tvx::tunnel_test {
namespace {

// The tunnel has sent something the server has not answered yet.
void send_one(Rig& rig) {
  rig.plane()->outgoing.push_back({0x2a});
  rig.advance(50ms);
}

struct SilenceCase {
  const char* name;
  // The 20 s after the tunnel runs, 50 ms at a time: the tunnel sends at these
  // offsets (ms), the server speaks at those.
  std::vector<int> sends_ms, answers_ms;
  // The offsets at which the plane was asked to check its peer: 5 s after the
  // tick that sent the oldest unanswered datagram, then every 5 s.
  std::vector<int> checks_ms;
};

TEST(Silence, ServerSilentWhileTheTunnelSendsIsCheckedAtOnce) {
  const SilenceCase cases[] = {
      {"idle tunnel, idle server", {}, {}, {}},
      {"only the server speaks", {}, {0, 3000, 9000}, {}},
      {"one send, never answered: every 5 s", {0}, {}, {5000, 10000, 15000}},
      {"answered before the limit", {0, 6000}, {4000}, {11000, 16000}},
      {"answered, then sending on unanswered", {0, 1000, 2000, 3000}, {500}, {6000, 11000, 16000}},
      {"every send answered", {0, 2000, 4000, 6000, 8000}, {100, 2100, 4100, 6100, 8100}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.run();
    auto plane = rig.plane();
    std::vector<int> checks;
    int seen = plane->check_peers;
    for (int t = 0; t < 20000; t += 50) {
      if (std::find(c.answers_ms.begin(), c.answers_ms.end(), t) != c.answers_ms.end()) {
        ASSERT_TRUE(rig.connection()->deliver(Bytes{0x07}));
      }
      if (std::find(c.sends_ms.begin(), c.sends_ms.end(), t) != c.sends_ms.end()) plane->outgoing.push_back({0x2a});
      rig.advance(50ms);
      if (plane->check_peers != seen) {
        checks.push_back(t);
        seen = plane->check_peers;
      }
    }
    EXPECT_EQ(checks, c.checks_ms);
    EXPECT_TRUE(rig.ops.reasserting.empty()) << "a check alone changes nothing";
  }
}

TEST(Silence, TheCheckSendsTheKeepAliveInTheSameTickAndIsLogged) {
  LogCapture log;
  Rig rig;
  rig.run();
  send_one(rig);
  rig.advance(4950ms);
  EXPECT_EQ(rig.plane()->check_peers, 0) << "4950 ms after the send";
  const int ticks = rig.plane()->ticks;
  rig.connection()->sent.clear();
  // The plane queues its keep-alive when the tick after the check polls it.
  rig.planes.last()->outgoing.push_back({0x0c});
  rig.advance(50ms);
  EXPECT_EQ(rig.plane()->check_peers, 1);
  EXPECT_EQ(rig.plane()->ticks, ticks + 1);
  EXPECT_EQ(rig.connection()->sent, (std::vector<Bytes>{{0x0c}}));
  const auto messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "server_silent"), 1);
}

TEST(Silence, OnlyARunningAttemptIsChecked) {
  // Waiting: the connection is ready, the login goes out and is never answered.
  {
    Rig rig;
    rig.start();
    rig.connection()->set_state(ConnectionState::ready);
    rig.plane()->outgoing.push_back({0x01});
    rig.advance(10s);
    EXPECT_EQ(rig.plane()->check_peers, 0) << "waiting";
  }
  // Installing: the system takes its time with the settings.
  {
    Rig rig;
    rig.start();
    rig.log_in();
    rig.plane()->outgoing.push_back({0x01});
    rig.advance(10s);
    EXPECT_EQ(rig.plane()->check_peers, 0) << "installing";
  }
}

TEST(Silence, APeerTheCheckFindsDeadLogsInAgainReasserting) {
  LogCapture log;
  Rig rig;
  rig.run();
  send_one(rig);
  rig.advance(5s);
  ASSERT_EQ(rig.plane()->check_peers, 1);
  // The keep-alive goes unanswered until the plane gives the peer up.
  rig.plane()->status = TVX_PLANE_ENDED;
  rig.advance(50ms);
  EXPECT_EQ(outcome(rig, log), relogin(1006));
  EXPECT_EQ(rig.ops.reasserting, std::vector<bool>{true});
  ASSERT_TRUE(rig.ops.complete_settings());  // the running attempt's settings go
  EXPECT_FALSE(rig.ops.settings_requested.back().has_value());
  rig.advance(200ms);
  ASSERT_EQ(rig.net.made.size(), 2u) << "the re-login's attempt";
  // Up again: reasserting ends only now, and the new attempt starts unchecked.
  rig.bring_up();
  EXPECT_EQ(rig.ops.reasserting, (std::vector<bool>{true, false}));
  rig.advance(10s);
  EXPECT_EQ(rig.plane()->check_peers, 0);
}

}  // namespace
}  // namespace tvx::tunnel_test
