/*
 * Records what the session asks of its neighbours and lets a test decide the answers. The
 * factories hand the session closures over the fakes, which keep each connection, plane script and
 * open completion for the test to inspect or fire later. Those closures hold plain pointers, so
 * the fakes must outlive the session's use of them. Completing a call takes its handler out of
 * storage before running it, because the handler may at once ask for the next one.
 */
#include "support/fakes.h"

#include <gtest/gtest.h>

#include <utility>

namespace tvx::tunnel_test {

void FakeConnection::start(std::shared_ptr<platform::Queue> q) {
  queue = std::move(q);
  started = true;
  // The state is reported from the queue, not from inside start(), so the caller finishes its own
  // setup first.
  if (state_on_start) {
    ConnectionState s = *state_on_start;
    queue->async([this, s] {
      if (state_handler) state_handler(s);
    });
  }
}

void FakeConnection::receive_message(ReceiveHandler handler) {
  EXPECT_FALSE(receive_handler.has_value()) << "a second receive while one is outstanding";
  receive_handler = std::move(handler);
  ++receives;
}

void FakeConnection::receive_messages(BatchReceiveHandler handler) {
  EXPECT_FALSE(receive_handler.has_value() || batch_handler.has_value())
      << "a second receive while one is outstanding";
  batch_handler = std::move(handler);
  ++receives;
}

void FakeConnection::send(Bytes datagram, SendHandler handler) {
  sent.push_back(std::move(datagram));
  // The index is that of the datagram just stored: with send_error_at 1, the first send (index 0)
  // succeeds and the second gets send_error. Without an index, every send gets it.
  auto error = send_error_at && *send_error_at != sent.size() - 1 ? std::nullopt : send_error;
  if (handler) ++send_handlers;
  // As the real connection: a send without a handler keeps its error for the
  // next one with a handler.
  if (!handler) {
    // The first kept error wins; later ones are dropped until it has been reported.
    if (error && !kept_error) kept_error = error;
    return;
  }
  // A kept error replaces this send's own result and is cleared, so it is reported once.
  // Completing needs the queue that start() stored.
  if (kept_error) error = std::exchange(kept_error, std::nullopt);
  queue->async([handler = std::move(handler), error] { handler(error); });
}

void FakeConnection::set_state(ConnectionState state) {
  if (state_handler) state_handler(state);
}

// An outstanding batch receive comes first and gets the content as a batch of one.
bool FakeConnection::deliver(std::optional<Bytes> content, std::optional<Error> error) {
  if (batch_handler) {
    std::vector<Received> one;
    one.push_back({std::move(content), std::move(error)});
    return deliver_batch(std::move(one));
  }
  if (!receive_handler) return false;
  auto handler = std::move(*receive_handler);
  // Emptied before the call: a handler that receives again would otherwise trip the check for a
  // second receive, and a later reset would drop its new handler.
  receive_handler.reset();
  handler(std::move(content), std::move(error));
  return true;
}

bool FakeConnection::deliver_batch(std::vector<Received> received) {
  if (!batch_handler) return false;
  auto handler = std::move(*batch_handler);
  batch_handler.reset();
  handler(std::move(received));
  return true;
}

platform::UdpConnector FakeConnector::connector() {
  return [this](const std::string& host, std::uint16_t port) {
    auto c = std::make_shared<FakeConnection>(host, port);
    c->state_on_start = state_on_start;
    made.push_back(c);
    made_at_ms.push_back(clock ? clock->now_ns() / 1'000'000 : 0);
    return c;
  };
}

namespace {

class FakePlane : public tunnel::Plane {
 public:
  explicit FakePlane(std::shared_ptr<PlaneScript> s) : s_(std::move(s)) {}
  ~FakePlane() override { s_->destroyed = true; }
  std::int32_t set_clock(std::uint64_t ms) override {
    s_->clock_ms = ms;
    return s_->set_clock_rc;
  }
  std::int32_t start() override {
    ++s_->starts;
    s_->started_at_ms = s_->clock_ms;
    return s_->start_rc;
  }
  // The clock moves forward only here, whereas set_clock() may set it back. With a start at 1000
  // ms and a timeout of 3000 ms, a tick at 3999 leaves the status pending and one at 4000 turns it
  // to timed out.
  std::int32_t tick(std::uint64_t ms) override {
    ++s_->ticks;
    if (ms > s_->clock_ms) s_->clock_ms = ms;
    if (s_->timeout_after_ms && s_->status == TVX_PLANE_PENDING && s_->starts > 0 &&
        s_->clock_ms >= s_->started_at_ms + *s_->timeout_after_ms)
      s_->status = TVX_PLANE_TIMED_OUT;
    return s_->tick_rc;
  }
  // The datagram is recorded, and may complete the login, even when push_rc reports a failure; the
  // echo needs a push_rc of 0.
  std::int32_t push(const std::uint8_t* d, std::size_t n) override {
    s_->pushed.emplace_back(d, d + n);
    if (s_->ready_on_push && s_->status == TVX_PLANE_PENDING) s_->status = TVX_PLANE_READY;
    if (s_->echo_pushed && s_->push_rc == 0) s_->incoming.emplace_back(d, d + n);
    return s_->push_rc;
  }
  std::int32_t pull(std::uint8_t* b, std::size_t cap) override { return take(s_->outgoing, s_->pull_rc, b, cap); }
  std::int32_t tun_send(const std::uint8_t* d, std::size_t n) override {
    s_->tun_sent.emplace_back(d, d + n);
    return s_->tun_send_rc;
  }
  std::int32_t take_tun(std::uint8_t* b, std::size_t cap) override { return take(s_->incoming, s_->take_rc, b, cap); }
  std::int32_t status() override { return s_->status; }
  std::int32_t check_peer() override {
    ++s_->check_peers;
    return 0;
  }

 private:
  static std::int32_t take(std::deque<Bytes>& q, std::optional<std::int32_t> forced, std::uint8_t* b,
                           std::size_t cap) {
    // A forced answer leaves the queue untouched, and so does a packet larger than the buffer,
    // which fails again on the next call. An empty packet returns 0, just as an empty queue does,
    // but is removed.
    if (forced) return *forced;
    if (q.empty()) return 0;
    if (q.front().size() > cap) return TVX_PLANE_FAILED;
    std::copy(q.front().begin(), q.front().end(), b);
    auto n = static_cast<std::int32_t>(q.front().size());
    q.pop_front();
    return n;
  }
  std::shared_ptr<PlaneScript> s_;
};

}  // namespace

tunnel::PlaneFactory FakePlanes::factory() {
  return [this](const std::string& doc) -> std::unique_ptr<tunnel::Plane> {
    documents.push_back(doc);
    // A refused document is still recorded, but adds no script to `made`, so the two lists can
    // differ in length.
    if (refuse) return nullptr;
    auto s = std::make_shared<PlaneScript>();
    // Runs before the plane exists, so a script can make even set_clock() or start() fail.
    if (prepare) prepare(*s);
    made.push_back(s);
    return std::make_unique<FakePlane>(s);
  };
}

tunnel::PacketTunnelSession::Operations FakeOperations::operations() {
  tunnel::PacketTunnelSession::Operations ops;
  ops.set_network_settings = [this](std::optional<platform::TunnelNetworkSettings> settings,
                                    tunnel::PacketTunnelSession::SettingsCompletion completion) {
    settings_requested.push_back(settings);
    // In this mode the completion runs inside the request and no open call is stored, so
    // complete_settings() finds nothing to complete.
    if (auto_complete_settings) {
      completion(std::nullopt);
      return;
    }
    settings_calls.push_back({std::move(settings), std::move(completion)});
  };
  ops.read_packets = [this](tunnel::PacketTunnelSession::ReadCompletion completion) {
    ++read_calls;
    reads.push_back(std::move(completion));
  };
  // Copies the packets, so they stay available to the test, and records a write even when
  // write_result refuses it.
  ops.write_packets = [this](const std::vector<Bytes>& packets, const std::vector<int>& protocols) {
    writes.push_back(packets);
    write_protocols.push_back(protocols);
    return write_result;
  };
  ops.cancel_tunnel = [this](Error e) { cancels.push_back(std::move(e)); };
  ops.set_reasserting = [this](bool r) { reasserting.push_back(r); };
  return ops;
}

bool FakeOperations::complete_settings(std::optional<Error> error) {
  if (settings_calls.empty()) return false;
  auto call = std::move(settings_calls.front());
  settings_calls.pop_front();
  call.completion(std::move(error));
  return true;
}

bool FakeOperations::complete_read(std::vector<Bytes> packets) {
  if (reads.empty()) return false;
  auto read = std::move(reads.front());
  reads.erase(reads.begin());
  // One protocol number for each packet, 2 being the session's kIpv4Protocol.
  std::vector<int> protocols(packets.size(), 2);
  read(std::move(packets), std::move(protocols));
  return true;
}

int FakeOperations::open_settings() const { return static_cast<int>(settings_calls.size()); }

// The earlier sink is kept and put back on destruction, so nested captures must end in reverse
// order.
LogCapture::LogCapture() {
  previous_ = platform::set_log_sink([this](const platform::LogEntry& e) { entries.push_back(e); });
}

LogCapture::~LogCapture() { platform::set_log_sink(previous_); }

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

// The servers are taken as given, so an empty list can be used to test how start() refuses it. The
// one route, with an all-zero address and mask, covers every IPv4 destination.
tunnel::TunnelRuntimeConfig session_config(std::vector<tunnel::TunnelServer> servers) {
  tunnel::TunnelRuntimeConfig c;
  c.servers = std::move(servers);
  c.tunnel_address = "10.8.0.2";
  c.tunnel_mask = "255.255.255.0";
  c.dns = {"10.8.0.1"};
  c.routes = {{"0.0.0.0", "0.0.0.0"}};
  c.mtu = 1350;
  c.plane_json = "{\"doc\":1}";
  return c;
}

}  // namespace tvx::tunnel_test
