// The tunnel's virtual interface on Linux: a TUN device, the network settings
// applied to it over rtnetlink, and the packet flow over its descriptor.
// Everything here needs CAP_NET_ADMIN.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/error.h"
#include "platform/network_settings.h"
#include "platform/packet_writer.h"
#include "platform/provider.h"

namespace tvx::platform {
namespace net {
class TunWriter;
class RouteLedger;
struct RouteEntry;
}

// A TUN interface (IFF_TUN | IFF_NO_PI: bare IP packets) with a non-blocking
// descriptor on which every packet read or written follows a 10-byte virtio
// net header (IFF_VNET_HDR). It takes TCP/IPv4 segmentation and partial
// checksums (TUN_F_TSO4 | TUN_F_CSUM): the flow's reader cuts and completes
// them, so what it hands over is whole packets.
// It is not persistent: closing the descriptor, when the device is
// destroyed, removes the link with its addresses and routes.
class TunDevice {
 public:
  // `pattern` is the name, "%d" standing for the kernel's next free number.
  static Result<std::shared_ptr<TunDevice>, Error> open(const std::string& pattern = "tvx%d");
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  int index() const { return index_; }

 private:
  TunDevice(int fd, std::string name, int index) : fd_(fd), name_(std::move(name)), index_(index) {}
  int fd_;
  std::string name_;
  int index_;
};

// Refusals of a tunnel's settings by this system that the tunnel reports in
// its own error domain, each with its fixed Chinese text.
inline constexpr const char* kTunnelSettingsErrorDomain = "TolvexMacKelm.Tunnel";
inline constexpr long kDnsRefusedCode = 1012;     // systemd-resolved refused the DNS servers
inline constexpr long kRouteConflictCode = 1013;  // the kernel sends a tunnel route elsewhere
Error dns_refused_error();
Error route_conflict_error();

// Sets and removes the DNS servers of one interface.
class DnsConfigurator {
 public:
  virtual ~DnsConfigurator() = default;
  virtual std::optional<Error> apply(const std::string& interface_name, const std::vector<std::string>& servers) = 0;
  virtual void revert(const std::string& interface_name) = 0;
};

// DNS through systemd-resolved, asked by this process over the system bus
// (org.freedesktop.resolve1): SetLinkDNS with the servers, SetLinkDomains
// with the routing domain "~." (the servers answer every name), RevertLink.
// resolved checks the caller's CAP_NET_ADMIN itself. With no system bus, no
// resolved on it (never started for us) or a resolved seen in another
// network namespace, apply logs "dns_settings_skipped" and succeeds; any refusal or error of a running
// resolved is dns_refused_error(), with what was set taken back.
std::shared_ptr<DnsConfigurator> resolved_dns();

// Applies a tunnel's network settings to an interface and removes them again.
// apply() checks every text first; a failure part-way rolls back what it
// changed, so an error leaves the system as it was. Applying again replaces
// the earlier settings. clear() removes what apply() added, and only that;
// the destructor clears too (the server's host route would outlive the TUN).
// Every route carries rtm_protocol 117; the server's host route has the
// device's index as its metric. A host route for the server that someone
// else made is used as it is and never removed.
//
// With a ledger folder (the user's private state folder), every route is on
// file there before it is added and leaves the file once removed; before it
// does anything else, apply removes the routes on file of this user's
// tunnels that no longer run, and no other route.
//
// Before any change, an interface address that is no host address (0.0.0.0/8,
// loopback, multicast, 240.0.0.0/4 with the limited broadcast, its subnet's
// network or broadcast address), an address of another link, one inside the
// subnet of another link's address, or the gateway of a route through
// another link is refused with route_conflict_error().
//
// Steps of apply, in order: IPv6 off on the interface (the settings are
// IPv4 only); MTU; link up; each IPv4 address with its mask;
// a host route to every IPv4 address of tunnel_remote_address through the
// route the system uses for it now (gateway and device), so the tunnel's own
// datagrams never enter the tunnel; each included route through the
// interface ("0.0.0.0/0" as 0.0.0.0/1 and 128.0.0.0/1, which win over any
// default route without replacing it); then, for each included route, the
// kernel's lookup of an address inside it must name this interface (or a
// local address), else route_conflict_error(); DNS.
class TunnelNetworkConfigurator {
 public:
  explicit TunnelNetworkConfigurator(std::string interface_name,
                                     std::shared_ptr<DnsConfigurator> dns = resolved_dns(),
                                     std::string route_ledger_dir = {});
  ~TunnelNetworkConfigurator();
  TunnelNetworkConfigurator(const TunnelNetworkConfigurator&) = delete;
  TunnelNetworkConfigurator& operator=(const TunnelNetworkConfigurator&) = delete;

  std::optional<Error> apply(const TunnelNetworkSettings& settings);
  void clear();
  bool applied() const;

 private:
  struct State;
  std::optional<Error> sync_ledger(const std::vector<net::RouteEntry>& routes);
  std::string interface_name_;
  std::shared_ptr<DnsConfigurator> dns_;
  std::string ledger_dir_;
  std::unique_ptr<net::RouteLedger> ledger_;
  std::unique_ptr<State> state_;
};

// The packet flow of a TUN device. read_packets hands its handler the
// packets waiting (at least one, at most 256), each with its address family
// from the IP version (2 for IPv4, 10 for IPv6): when the device has some,
// it reads them itself and calls the handler on the caller's thread before
// it returns; when it finds the device dry, a reader thread of the flow's
// own watches the device and calls the handler there with the next packets.
// With no read outstanding nothing reads the device: what arrives meanwhile
// waits in the device's queue, raised to 2048 packets by the flow. Reads are
// answered in the order made, each with packets read after the last's.
// write_packets hands the packets to a
// writer thread of the flow's own (at most 1024 waiting; more are dropped, as
// by a full device queue) and answers false when a packet is one the device
// refuses (empty, longer than 65535 bytes, neither IPv4 nor IPv6) or when a
// write of an earlier call failed; the others are written all the same.
// Runs of TCP segments of one flow among the packets the writer takes at
// once go to the device as one write each, as the kernel's receive offload
// merges them (`coalesce` false, or a device that refuses one, writes every
// packet alone). Destroying the flow writes what was handed over and stops
// the reader; a read still outstanding then never completes.
class TunPacketFlow : public PacketFlow {
 public:
  explicit TunPacketFlow(std::shared_ptr<TunDevice> device, bool coalesce = true);
  ~TunPacketFlow() override;

  void read_packets(ReadHandler handler) override;
  bool write_packets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) override;
  bool write_packets(std::vector<Bytes>&& packets, const std::vector<int>& protocols) override;

  // Writes made to the device so far (fewer than packets when merged).
  std::uint64_t device_writes() const;

 private:
  struct Reader;
  std::shared_ptr<TunDevice> device_;
  std::shared_ptr<net::TunWriter> device_writer_;
  std::unique_ptr<PacketWriter> writer_;
  std::shared_ptr<Reader> reader_;
};

}  // namespace tvx::platform
