// The provider configuration and start options come from the app's profile:
// any JSON must give a complete configuration or nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "runtime_config.h"

using namespace tvx;

namespace {

// Feeds arbitrary bytes to the tunnel's configuration parsers and aborts when an accepted result
// is incomplete; a refusal is a normal outcome. The whole input is tried as an access list entry,
// then split at its first NUL into configuration and options. Constant sources stand in for keys
// and randomness, so an input behaves the same on replay.
tunnel::ConfigSources pinned() {
  tunnel::ConfigSources s;
  s.bundled_secret = [](const std::string&) { return std::optional<platform::Bytes>(platform::Bytes(16, 0x5a)); };
  s.server_pub = [](std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) b[i] = 0x11;
    return 32;
  };
  s.random_bytes = [](std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) b[i] = 0x22;
    return 32;
  };
  s.random_index = [](std::size_t n) { return n - 1; };
  return s;
}

}  // namespace

// Input: provider configuration JSON, a NUL byte, start options JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto server = tunnel::server_from_access_list_entry(in)) {
    if (server->port == 0 || server->host.empty()) std::abort();
  }
  const auto nul = in.find('\0');
  auto pc = json::parse_strict(in.substr(0, nul));
  if (!pc) return 0;
  std::optional<json::Value> options;
  // Without a NUL, npos + 1 would wrap to 0 and parse the whole input again as options. Options
  // that do not parse are dropped and the run goes on.
  if (nul != std::string_view::npos) {
    auto o = json::parse_strict(in.substr(nul + 1));
    if (o) options = std::move(*o);
  }
  static const auto sources = pinned();
  auto config = tunnel::make_runtime_config(*pc, options, sources);
  if (!config) return 0;
  // The call to front() below relies on servers not being empty.
  if (config->servers.empty() || config->dns.empty() || config->routes.empty()) std::abort();
  for (const auto& s : config->servers)
    if (s.port == 0 || s.host.empty()) std::abort();
  auto doc = json::parse_strict(config->plane_json);
  if (!doc || !doc->is_object() || doc->size() != 7) std::abort();
  (void)config->network_settings(config->servers.front().host);
  return 0;
}
