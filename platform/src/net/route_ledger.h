// What each tunnel process added to the routing table, kept in a file of its
// own in the user's private state folder, so that a later start can take
// back exactly what a tunnel killed before its clear left behind.
//
// A record is "routes-<id>.json" (mode 0600, replaced atomically) beside
// "routes-<id>.lock", which its tunnel holds locked (flock) for as long as it
// runs: a lock that can be taken means the tunnel is gone. The record names
// the boot and the network namespace its routes were made in; only routes of
// this boot and namespace are ever removed, and only those a record lists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "net/rtnetlink.h"
#include "platform/error.h"

namespace tvx::platform::net {

class RouteLedger {
 public:
  // A new record in `dir` (a private folder), its lock taken.
  static Result<std::unique_ptr<RouteLedger>, Error> create(const std::string& dir);
  // The lock goes with the process; an empty record also takes its files away.
  ~RouteLedger();
  RouteLedger(const RouteLedger&) = delete;
  RouteLedger& operator=(const RouteLedger&) = delete;

  // Replaces the routes on file; called before any of them is added.
  std::optional<Error> save(const std::vector<RouteEntry>& routes);
  const std::vector<RouteEntry>& routes() const { return routes_; }
  const std::string& id() const { return id_; }

 private:
  RouteLedger(std::string dir, std::string id, int lock_fd)
      : dir_(std::move(dir)), id_(std::move(id)), lock_fd_(lock_fd) {}
  std::string dir_;
  std::string id_;
  int lock_fd_;
  bool on_file_ = false;
  std::vector<RouteEntry> routes_;
};

bool same_route(const RouteEntry& a, const RouteEntry& b);

// The record's text for this boot and network namespace, and what a text
// says (nullopt when it is not a record).
struct DecodedRouteLedger {
  bool this_boot = false;
  bool this_namespace = false;
  std::vector<RouteEntry> routes;
};
std::string encode_route_ledger(const std::vector<RouteEntry>& routes);
std::optional<DecodedRouteLedger> decode_route_ledger(const std::string& text);

// For every record in `dir` whose tunnel no longer runs (`except` is the
// caller's own): removes the routes it lists, then the record. Records of an
// earlier boot go without touching any route; those of another network
// namespace are left to a start there. Answers how many routes went.
int sweep_dead_tunnels(const std::string& dir, RtNetlink& nl, const std::string& except);

}  // namespace tvx::platform::net
