// A session on a virtual clock with fake neighbours, and the steps that
// bring an attempt to each of its phases.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "session.h"
#include "support/fakes.h"
#include "tunnel_error.h"

namespace tvx::tunnel_test {

using namespace std::chrono_literals;
using tunnel::PacketTunnelSession;
using tunnel::TunnelErrorCode;
using tunnel::TunnelRuntimeConfig;
using tunnel::TunnelServer;

inline Error tunnel_error(TunnelErrorCode code) { return tunnel::make_tunnel_error(code); }

struct Rig {
  std::shared_ptr<platform::ManualQueue> queue = platform::ManualQueue::create();
  FakeConnector net;
  FakePlanes planes;
  FakeOperations ops;
  std::shared_ptr<PacketTunnelSession> session;
  std::vector<std::optional<Error>> start_results;
  std::vector<std::uint64_t> start_result_ms;
  int stops_done = 0;
  std::uint64_t t0_ms;

  explicit Rig(std::vector<TunnelServer> servers = {{"a.example", 7000}}) : config(session_config(std::move(servers))) {
    net.clock = queue;
    session = PacketTunnelSession::create(queue, net.connector(), ops.operations(), planes.factory());
    t0_ms = ms();
  }

  TunnelRuntimeConfig config;

  std::uint64_t ms() const { return queue->now_ns() / 1'000'000; }
  std::uint64_t since_start_ms() const { return ms() - t0_ms; }
  void advance(std::chrono::nanoseconds d) { queue->advance(d); }

  void start() { start_with(config); }
  void start_with(std::optional<TunnelRuntimeConfig> c) {
    t0_ms = ms();
    session->start([c] { return c; },
                   [this](std::optional<Error> e) {
                     start_results.push_back(std::move(e));
                     start_result_ms.push_back(ms());
                   });
    queue->run_ready();
  }
  void stop() {
    session->stop([this] { ++stops_done; });
  }

  std::shared_ptr<FakeConnection> connection() const { return net.last(); }
  std::shared_ptr<PlaneScript> plane() const { return planes.last(); }

  // The connection becomes ready and the plane logs in; settings are requested.
  void log_in() {
    connection()->set_state(ConnectionState::ready);
    plane()->status = TVX_PLANE_READY;
    advance(50ms);
  }
  // From a fresh attempt to running.
  void bring_up() {
    log_in();
    ASSERT_TRUE(ops.complete_settings());
    queue->run_ready();
  }
  // A running tunnel whose start has succeeded.
  void run() {
    start();
    bring_up();
    ASSERT_EQ(start_results.size(), 1u);
    ASSERT_EQ(start_results[0], std::nullopt);
  }
};

}  // namespace tvx::tunnel_test
