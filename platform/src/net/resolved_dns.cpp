// The tunnel's DNS servers on systemd-resolved, asked over the system bus by
// the tunnel process itself: resolved grants a caller holding CAP_NET_ADMIN
// without asking polkit, and file capabilities would not pass to a program
// we ran.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/tun.h"

namespace tvx::platform {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// A resolved that does not answer within this long is taken as refusing.
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;

const Logger& log() {
  static const Logger logger(kLogSubsystem, kLogTunnelAcceptance);
  return logger;
}

struct BusRef {
  sd_bus* bus = nullptr;
  ~BusRef() { sd_bus_flush_close_unref(bus); }
};

struct MessageRef {
  sd_bus_message* m = nullptr;
  ~MessageRef() { sd_bus_message_unref(m); }
};

struct ErrorRef {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~ErrorRef() { sd_bus_error_free(&e); }
};

enum class Outcome { done, absent, refused };

// resolved is not there to ask: its name has no owner. Activation is not
// asked for, so an installed but stopped resolved answers this way too.
bool not_on_bus(const sd_bus_error& e) {
  return sd_bus_error_has_name(&e, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
         sd_bus_error_has_name(&e, SD_BUS_ERROR_SERVICE_UNKNOWN);
}

// resolved knows the links of its own network namespace only: an index from
// another one would name someone else's link. Where its namespace cannot be
// read (another user's process), it is taken to be ours.
bool in_another_namespace(sd_bus* bus) {
  ErrorRef error;
  MessageRef reply;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", &error.e, &reply.m, "s", kService) < 0) {
    return false;
  }
  std::uint32_t pid = 0;
  if (sd_bus_message_read(reply.m, "u", &pid) < 0) return false;
  struct stat theirs {}, ours {};
  if (::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &theirs) != 0) return false;
  if (::stat("/proc/self/ns/net", &ours) != 0) return false;
  return theirs.st_ino != ours.st_ino || theirs.st_dev != ours.st_dev;
}

class ResolvedDns : public DnsConfigurator {
 public:
  std::optional<Error> apply(const std::string& interface_name, const std::vector<std::string>& servers) override {
    const int ifindex = static_cast<int>(::if_nametoindex(interface_name.c_str()));
    if (ifindex == 0) return posix_error(errno);
    BusRef b;
    if (int rc = sd_bus_open_system(&b.bus); rc < 0) {
      log().notice("dns_settings_skipped");
      log().notice("dns_no_system_bus errno=" + std::to_string(-rc));
      return std::nullopt;
    }
    if (in_another_namespace(b.bus)) {
      log().notice("dns_settings_skipped");
      log().notice("dns_resolver_in_another_network_namespace");
      return std::nullopt;
    }
    switch (set_servers(b.bus, ifindex, servers)) {
      case Outcome::absent:
        log().notice("dns_settings_skipped");
        return std::nullopt;
      case Outcome::refused:
        return dns_refused_error();
      case Outcome::done:
        break;
    }
    // Servers without search or match domains answer every name: the link
    // becomes the route for all queries, as "~." says.
    if (set_routing_domain(b.bus, ifindex) != Outcome::done) {
      revert_link(b.bus, ifindex);
      return dns_refused_error();
    }
    return std::nullopt;
  }

  void revert(const std::string& interface_name) override {
    // A link that is gone took its DNS settings with it.
    const int ifindex = static_cast<int>(::if_nametoindex(interface_name.c_str()));
    if (ifindex == 0) return;
    BusRef b;
    if (sd_bus_open_system(&b.bus) < 0 || in_another_namespace(b.bus)) return;
    revert_link(b.bus, ifindex);
  }

 private:
  static Outcome set_servers(sd_bus* bus, int ifindex, const std::vector<std::string>& servers) {
    MessageRef m;
    if (!begin(bus, "SetLinkDNS", ifindex, &m.m)) return Outcome::refused;
    int rc = sd_bus_message_open_container(m.m, 'a', "(iay)");
    for (const std::string& s : servers) {
      in_addr a{};
      if (rc < 0 || ::inet_pton(AF_INET, s.c_str(), &a) != 1) return Outcome::refused;
      rc = sd_bus_message_open_container(m.m, 'r', "iay");
      if (rc >= 0) rc = sd_bus_message_append(m.m, "i", static_cast<std::int32_t>(AF_INET));
      if (rc >= 0) rc = sd_bus_message_append_array(m.m, 'y', &a, sizeof a);
      if (rc >= 0) rc = sd_bus_message_close_container(m.m);
    }
    if (rc >= 0) rc = sd_bus_message_close_container(m.m);
    if (rc < 0) return Outcome::refused;
    return call(bus, "SetLinkDNS", m.m);
  }

  static Outcome set_routing_domain(sd_bus* bus, int ifindex) {
    MessageRef m;
    if (!begin(bus, "SetLinkDomains", ifindex, &m.m)) return Outcome::refused;
    if (sd_bus_message_append(m.m, "a(sb)", 1, ".", 1) < 0) return Outcome::refused;
    return call(bus, "SetLinkDomains", m.m);
  }

  static void revert_link(sd_bus* bus, int ifindex) {
    MessageRef m;
    if (!begin(bus, "RevertLink", ifindex, &m.m)) return;
    call(bus, "RevertLink", m.m);
  }

  static bool begin(sd_bus* bus, const char* method, int ifindex, sd_bus_message** m) {
    if (sd_bus_message_new_method_call(bus, m, kService, kPath, kManager, method) < 0) return false;
    if (sd_bus_message_set_auto_start(*m, 0) < 0) return false;
    return sd_bus_message_append(*m, "i", static_cast<std::int32_t>(ifindex)) >= 0;
  }

  static Outcome call(sd_bus* bus, const char* method, sd_bus_message* m) {
    ErrorRef error;
    MessageRef reply;
    const int rc = sd_bus_call(bus, m, kCallTimeoutUs, &error.e, &reply.m);
    if (rc >= 0) return Outcome::done;
    if (not_on_bus(error.e)) return Outcome::absent;
    log().error(std::string("dns_settings_refused method=") + method +
                " error=" + (error.e.name ? std::string(error.e.name) : "errno " + std::to_string(-rc)));
    return Outcome::refused;
  }
};

}  // namespace

std::shared_ptr<DnsConfigurator> resolved_dns() { return std::make_shared<ResolvedDns>(); }

}  // namespace tvx::platform
