#pragma once
// The service stand-in (testing/service) for end-to-end tests: started inside a
// private network namespace of the test process, so it can own 127.0.0.1:443
// without touching the machine's own port.
//
//   TVX_REQUIRE_SERVICE();
//   support::ServiceStandIn svc(scenario);
//   ... drive the core ...
//   auto sent = svc.calls("account.GetUserStatus");

#include <gtest/gtest.h>
#include "cannot_run.h"
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tvx::support {

// Why the stand-in cannot run here (not root, no test CA in the build), or
// nullopt. The first call moves the test process into its own network
// namespace with only loopback up.
std::optional<std::string> service_unavailable();

#define TVX_REQUIRE_SERVICE()                                          \
  do {                                                                 \
    if (auto tvx_why = ::tvx::support::service_unavailable()) {        \
      TVX_CANNOT_RUN(*tvx_why);                                        \
    }                                                                  \
  } while (0)

// Where a stand-in listens: on 127.0.0.1:443 of the private namespace, where
// the production transports of the end-to-end build find it; or on a free
// loopback port of the machine, with a certificate of its own test CA, reached
// through the transports of support/local_core.h (no root needed).
enum class Listen { namespace_443, loopback };

class ServiceStandIn {
 public:
  // Starts the stand-in and waits until it accepts. `docs_dir` is the folder
  // of documents it serves by GET.
  explicit ServiceStandIn(const json::Value& scenario = json::Value::object(), std::string docs_dir = {},
                          Listen where = Listen::namespace_443);
  ~ServiceStandIn();
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  bool running() const { return pid_ > 0; }

  // Takes effect from the next request on; per-method call counters go on.
  void set_scenario(const json::Value& scenario);

  // Every request so far, oldest first, as the stand-in decoded it.
  std::vector<json::Value> log() const;
  // The RPC requests of one method.
  std::vector<json::Value> calls(std::string_view method) const;

  // The CA that issued the stand-in's certificate.
  static std::string ca_pem();
  // The CA of the loopback stand-ins' certificate, as PEM text.
  static std::string loopback_ca_pem();
  // The port of the loopback stand-in now running, or 0.
  static std::uint16_t loopback_port();
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool loopback_ = false;
};

// A stand-in on a loopback port: what the command tables run against.
class LocalService : public ServiceStandIn {
 public:
  explicit LocalService(const json::Value& scenario = json::Value::object(), std::string docs_dir = {})
      : ServiceStandIn(scenario, std::move(docs_dir), Listen::loopback) {}
};

}  // namespace tvx::support
