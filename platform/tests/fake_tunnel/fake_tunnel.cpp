// A tunnel process with a scripted provider: what it does comes from the
// profile's provider configuration ("behavior"), so tests drive the real
// runtime and control socket without a TUN device.
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "common/fs.h"
#include "common/json.h"
#include "platform/provider_runtime.h"

using namespace tvx;
using namespace tvx::platform;

namespace {

// Drops the read handler without calling it, so no packet ever reaches the reader, and reports
// each write as done while discarding it.
class NullFlow : public PacketFlow {
 public:
  void read_packets(ReadHandler) override {}
  bool write_packets(const std::vector<Bytes>&, const std::vector<int>&) override { return true; }
};

// Settings are accepted without touching the system. The flow is a member, so the reference handed
// out is valid as long as the interface lives.
class FakeInterface : public TunnelInterface {
 public:
  std::optional<Error> apply(const TunnelNetworkSettings&) override { return std::nullopt; }
  void clear() override {}
  PacketFlow& packet_flow() override { return flow_; }

 private:
  NullFlow flow_;
};

// Each code marks one ending, so a test can tell them apart: 1003 for a refused start, 1006 for a
// tunnel lost after it came up, 1005 for a start ended by a stop.
const Error kRejected{"TolvexMacKelm.Tunnel", 1003, "rejected"};
const Error kLost{"TolvexMacKelm.Tunnel", 1006, "lost"};
const Error kCancelled{"TolvexMacKelm.Tunnel", 1005, "cancelled"};

// "fail" refuses the start and "hang" leaves it pending. Other values, an empty one included,
// bring the tunnel up, after which "cancel" and "reassert" act once more on the host.
class FakeProvider : public PacketTunnelProvider {
 public:
  explicit FakeProvider(std::shared_ptr<TunnelProviderHost> host) : host_(host) {}

  void start_tunnel(std::optional<json::Value> options, StartHandler completion) override {
    auto host = host_.lock();
    auto protocol = host->protocol_configuration();
    std::string behavior;
    if (protocol && protocol->provider_configuration) {
      if (const std::string* b = json::get_string(*protocol->provider_configuration, "behavior")) behavior = *b;
    }
    // Written before the behavior is acted on, so a test can read what arrived even when the start
    // fails or hangs. Absent options are recorded as null.
    if (const char* record = std::getenv("TVX_FAKE_TUNNEL_RECORD")) {
      json::Value seen{{"options", options ? *options : json::Value(nullptr)},
                       {"server_address", protocol ? protocol->server_address : ""}};
      (void)fs::write_atomic(record, json::write_compact(seen));
    }
    if (behavior == "fail") return completion(kRejected);
    if (behavior == "hang") {
      // Never comes up; a stop ends the start as the session does.
      std::lock_guard lock(mu_);
      pending_start_ = completion;
      return;
    }
    TunnelNetworkSettings settings;
    settings.tunnel_remote_address = "127.0.0.1";
    settings.ipv4_addresses = {"10.7.0.2"};
    settings.ipv4_subnet_masks = {"255.255.255.0"};
    // The start is completed before the host is cancelled or reasserted, so those events strike a
    // tunnel already reported as up. If the settings fail, their error ends the start and nothing
    // follows.
    host->set_tunnel_network_settings(settings, [completion, host, behavior](std::optional<Error> e) {
      completion(e);
      if (e) return;
      if (behavior == "cancel") host->cancel_tunnel_with_error(kLost);
      if (behavior == "reassert") {
        host->set_reasserting(true);
        host->set_reasserting(false);
      }
    });
  }

  void stop_tunnel(int, StopHandler completion) override {
    StartHandler pending;
    {
      // The handler is taken out under the lock but called after it is released, so a completion
      // that calls back into the provider cannot deadlock. Clearing the member keeps a second stop
      // from completing the same start again.
      std::lock_guard lock(mu_);
      pending = std::move(pending_start_);
      pending_start_ = nullptr;
    }
    if (pending) pending(kCancelled);
    // Settings are withdrawn before the stop is reported, and an error from that is ignored. With
    // the host gone there is nothing to withdraw, so the stop completes at once.
    if (auto host = host_.lock()) {
      host->set_tunnel_network_settings(std::nullopt, [completion](std::optional<Error>) { completion(); });
    } else {
      completion();
    }
  }

  // Raises the flag and leaves it up, which lets a test see that the wake reached the provider.
  void wake() override {
    if (auto host = host_.lock()) host->set_reasserting(true);
  }

 private:
  // Weak, so that between calls the provider does not keep its host alive.
  std::weak_ptr<TunnelProviderHost> host_;
  std::mutex mu_;
  StartHandler pending_start_;
};

}  // namespace

int main(int argc, char** argv) {
  ProviderRuntimeOptions options;
  // This opener always succeeds, so the runtime needs no privilege to get an interface.
  options.open_interface = []() -> Result<std::unique_ptr<TunnelInterface>, Error> {
    return std::unique_ptr<TunnelInterface>(std::make_unique<FakeInterface>());
  };
  return run_packet_tunnel_provider(
      argc, argv, [](std::shared_ptr<TunnelProviderHost> host) { return std::make_shared<FakeProvider>(host); },
      std::move(options));
}
