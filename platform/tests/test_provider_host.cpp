/*
 * Drives a Host on a hand-run queue against a recording interface, so a test can compare the exact
 * order of the host's calls with the expected one. The opener, the interface and its flow all
 * write into one shared Log, which also carries the errors to inject and the read handlers that
 * arrived. settle() hands in a settings request and runs the queue at once, so the handler's
 * answer is there when it returns.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/manual_queue.h"
#include "provider_runtime/host.h"

namespace tvx::platform {
namespace {

using runtime::Host;

// Outlives the interface it is lent to by reference; the interface writes a last entry while it is
// destroyed.
struct Log {
  std::vector<std::string> calls;
  std::vector<PacketFlow::ReadHandler> reads;
  // An injected error stays in force for every later call until the test resets it.
  std::optional<Error> apply_error;
  std::optional<Error> open_error;
};

class RecordingFlow : public PacketFlow {
 public:
  explicit RecordingFlow(Log& log) : log_(log) {}
  // The handler is only kept, not called: a test delivers packets by calling it itself.
  void read_packets(ReadHandler handler) override { log_.reads.push_back(std::move(handler)); }
  bool write_packets(const std::vector<Bytes>& packets, const std::vector<int>&) override {
    log_.calls.push_back("write " + std::to_string(packets.size()));
    return true;
  }

 private:
  Log& log_;
};

class RecordingInterface : public TunnelInterface {
 public:
  explicit RecordingInterface(Log& log) : log_(log), flow_(log) {}
  // Marks the moment the host lets go of the interface, so tests can check that it comes after
  // "clear".
  ~RecordingInterface() override { log_.calls.push_back("closed"); }
  std::optional<Error> apply(const TunnelNetworkSettings& s) override {
    // at(0) throws on an empty list, so settings used here need at least one address.
    log_.calls.push_back("apply " + s.ipv4_addresses.at(0));
    return log_.apply_error;
  }
  void clear() override { log_.calls.push_back("clear"); }
  PacketFlow& packet_flow() override { return flow_; }

 private:
  Log& log_;
  RecordingFlow flow_;
};

class ProviderHost : public ::testing::Test {
 protected:
  ProviderHost()
      : queue_(ManualQueue::create()),
        host_(std::make_shared<Host>(
            queue_,
            [this]() -> Result<std::unique_ptr<TunnelInterface>, Error> {
              // Logged before the error check, so failed attempts to open show up in the call list
              // too.
              log_.calls.push_back("open");
              if (log_.open_error) return fail(*log_.open_error);
              return std::unique_ptr<TunnelInterface>(std::make_unique<RecordingInterface>(log_));
            },
            Host::Calls{[this](std::optional<Error> e) { log_.calls.push_back("cancel " + std::to_string(e->code)); },
                        [this](bool on) { log_.calls.push_back(on ? "reasserting" : "not reasserting"); }})) {}

  static TunnelNetworkSettings settings(const std::string& address) {
    TunnelNetworkSettings s;
    s.tunnel_remote_address = "192.0.2.1";
    s.ipv4_addresses = {address};
    s.ipv4_subnet_masks = {"255.255.255.0"};
    return s;
  }

  // Runs the request on the host's queue; the handler's error, or "pending".
  std::string settle(std::optional<TunnelNetworkSettings> s) {
    // Captured by reference, so the handler has to run inside run_ready() below, before this frame
    // ends. A handler that did not run leaves "pending", which no test expects.
    std::string result = "pending";
    host_->set_tunnel_network_settings(std::move(s), [&](std::optional<Error> e) {
      EXPECT_TRUE(queue_->is_current());
      result = e ? e->domain + " " + std::to_string(e->code) : "ok";
    });
    queue_->run_ready();
    return result;
  }

  // Declared first and so destroyed last: releasing the host can destroy the interface, whose
  // destructor still writes here.
  Log log_;
  std::shared_ptr<ManualQueue> queue_;
  std::shared_ptr<Host> host_;
};

TEST_F(ProviderHost, OpensTheInterfaceOnceAndReplacesOrRemovesSettings) {
  EXPECT_EQ(settle(std::nullopt), "ok");  // nothing to remove yet, nothing opened
  EXPECT_EQ(settle(settings("10.7.0.2")), "ok");
  EXPECT_EQ(settle(settings("10.7.0.3")), "ok");
  EXPECT_EQ(settle(std::nullopt), "ok");
  EXPECT_EQ(settle(std::nullopt), "ok");
  // The second settings bring a "clear" before their "apply" but no second "open". Of the three
  // removals only the one with settings in place leaves a trace.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"open", "apply 10.7.0.2", "clear", "apply 10.7.0.3", "clear"}));
}

TEST_F(ProviderHost, ErrorsOfOpenAndApplyReachTheProviderUnchanged) {
  log_.open_error = Error{kPosixErrorDomain, EPERM, "Operation not permitted"};
  // EPERM is 1, and the domain and code come through as the opener gave them.
  EXPECT_EQ(settle(settings("10.7.0.2")), "POSIX 1");
  log_.open_error.reset();
  log_.apply_error = Error{kPlatformErrorDomain, 22, "bad mask"};
  EXPECT_EQ(settle(settings("10.7.0.2")), "Tolvex.Platform 22");
  // A failed apply left nothing applied: removing has nothing to clear.
  EXPECT_EQ(settle(std::nullopt), "ok");
  // Two opens, because a failed one is tried again with the next request. There is no "clear",
  // although the interface was open by then.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"open", "open", "apply 10.7.0.2"}));
}

TEST_F(ProviderHost, PacketFlowWaitsForTheInterface) {
  // Taken before an interface exists and used after one does, so the host has to keep this one
  // flow object valid throughout.
  PacketFlow& flow = host_->packet_flow();
  // Without an interface a write is refused, not queued; the log later shows just the write made
  // after opening.
  EXPECT_FALSE(flow.write_packets({{0x45}}, {2}));
  int delivered = 0;
  flow.read_packets([&](std::vector<Bytes> packets, std::vector<int>) { delivered += static_cast<int>(packets.size()); });
  EXPECT_TRUE(log_.reads.empty());
  EXPECT_EQ(settle(settings("10.7.0.2")), "ok");
  // The early read went to the interface's flow as soon as it existed.
  ASSERT_EQ(log_.reads.size(), 1u);
  log_.reads[0]({{0x45}, {0x45}}, {2, 2});
  EXPECT_EQ(delivered, 2);
  EXPECT_TRUE(flow.write_packets({{0x45}}, {2}));
  EXPECT_EQ(log_.calls.back(), "write 1");
}

TEST_F(ProviderHost, CloseRemovesSettingsAndRefusesLaterOnes) {
  EXPECT_EQ(settle(settings("10.7.0.2")), "ok");
  bool closed = false;
  // The completion sets a local, so the queue is run before the test goes on.
  host_->close([&] { closed = true; });
  queue_->run_ready();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(host_->packet_flow().write_packets({{0x45}}, {2}));
  EXPECT_EQ(settle(settings("10.7.0.3")), "Tolvex.Platform " + std::to_string(ECANCELED));
  // The settings are cleared before the interface is destroyed, and the refused request opens
  // nothing new.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"open", "apply 10.7.0.2", "clear", "closed"}));
}

TEST_F(ProviderHost, CancelAndReassertingGoToTheRuntime) {
  // The queue is not run in this test: the callbacks must have been made without it.
  host_->set_reasserting(true);
  host_->set_reasserting(false);
  host_->cancel_tunnel_with_error(Error{"TolvexMacKelm.Tunnel", 1006, "lost"});
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"reasserting", "not reasserting", "cancel 1006"}));
  EXPECT_EQ(host_->protocol_configuration(), std::nullopt);
  host_->set_protocol(ProviderProtocol{"com.tolvex.corvane.tunnel", "a.example", std::nullopt});
  EXPECT_EQ(host_->protocol_configuration()->server_address, "a.example");
}

}  // namespace
}  // namespace tvx::platform
