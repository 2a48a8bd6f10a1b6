#include "runtime_config.h"

#include <algorithm>
#include <array>
#include <random>

#include "common/text.h"
#include "tunnel_log.h"
#include "tvx_plane.h"

namespace tvx::tunnel {
namespace {

constexpr const char* kShuffleKeyInfoKey = "TolvexShuffleKeyHex";

// Works on the view only, so the result points into the caller's text and must not outlive it.
std::string_view trim_spaces_tabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers skip those themselves.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Text that isn't a 16-bit number and port 0 are refused alike.
std::optional<std::uint16_t> nonzero_port(std::string_view s) {
  auto port = text::parse_u16(s);
  if (!port || *port == 0) return std::nullopt;
  return *port;
}

const std::string* text_member(const json::Value& obj, std::string_view key) {
  return obj.is_object() ? json::get_string(obj, key) : nullptr;
}

// A zeroed 32-byte buffer filled by `fill`, which must answer 32.
bool draw32(const std::function<std::int32_t(std::uint8_t*, std::size_t)>& fill, std::uint8_t* out) {
  std::fill_n(out, 32, 0);
  return fill && fill(out, 32) == 32;
}

Unexpected<ConfigRefusal> refuse(const char* field) { return {ConfigRefusal{field}}; }

}  // namespace

platform::TunnelNetworkSettings TunnelRuntimeConfig::network_settings(const std::string& tunnel_remote_address) const {
  platform::TunnelNetworkSettings s;
  s.tunnel_remote_address = tunnel_remote_address;
  s.ipv4_addresses = {tunnel_address};
  s.ipv4_subnet_masks = {tunnel_mask};
  // Address and mask stay paired within a route, in the order of the configuration.
  for (const auto& r : routes) s.ipv4_included_routes.push_back({r.address, r.mask});
  s.dns_servers = dns;
  s.mtu = mtu;
  return s;
}

ConfigSources ConfigSources::system() {
  ConfigSources s;
  s.bundled_secret = [](const std::string& account) { return tunnel::bundled_secret(account, platform::Bundle::main()); };
  s.server_pub = [](std::uint8_t* b, std::size_t n) { return tvx_copy_documented_server_pub(b, n); };
  s.random_bytes = [](std::uint8_t* b, std::size_t n) { return tvx_random_bytes(b, n); };
  s.random_index = [](std::size_t n) -> std::size_t {
    std::random_device device;
    // Needs n of at least 1, as n - 1 would wrap at 0; make_runtime_config asks only with two
    // servers or more.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(device);
  };
  return s;
}

Result<TunnelRuntimeConfig, ConfigRefusal> make_runtime_config(const std::optional<json::Value>& provider_configuration,
                                                               const std::optional<json::Value>& start_options,
                                                               const ConfigSources& sources) {
  if (!provider_configuration || !provider_configuration->is_object() || provider_configuration->empty())
    return refuse("providerConfiguration");
  const json::Value& pc = *provider_configuration;

  const bool* secrets_included = json::get_bool(pc, "secretsIncluded");
  if (!secrets_included || *secrets_included) return refuse("secretsIncluded");

  const std::string* server_host = text_member(pc, "serverHost");
  if (!server_host || server_host->empty()) return refuse("serverHost");
  const std::string* server_port_text = text_member(pc, "serverPort");
  if (!server_port_text) return refuse("serverPort");
  auto server_port = nonzero_port(*server_port_text);
  if (!server_port) return refuse("serverPort");

  const std::string* tunnel_address = text_member(pc, "tunnelAddress");
  if (!tunnel_address) return refuse("tunnelAddress");
  const std::string* tunnel_mask = text_member(pc, "tunnelMask");
  if (!tunnel_mask) return refuse("tunnelMask");
  const std::string* dns_text = text_member(pc, "dns");
  if (!dns_text) return refuse("dns");
  const std::string* routes_text = text_member(pc, "routes");
  if (!routes_text) return refuse("routes");

  const std::string* uid = text_member(pc, "uid");
  if (!uid) return refuse("uid");
  auto uid_value = text::parse_u64(*uid);
  if (!uid_value || *uid_value == 0) return refuse("uid");

  if (!start_options || !start_options->is_object()) return refuse("startOptions");
  const std::string* login_uid = text_member(*start_options, "loginUid");
  if (!login_uid || *login_uid != *uid) return refuse("loginUid");
  const std::string* login_token = text_member(*start_options, "loginToken");
  if (!login_token || login_token->empty()) return refuse("loginToken");
  const std::string* login_dev_info = text_member(*start_options, "loginDevInfo");
  if (!login_dev_info || login_dev_info->empty()) return refuse("loginDevInfo");

  auto bundled = sources.bundled_secret ? sources.bundled_secret("shuf_key") : std::nullopt;
  if (!bundled) return refuse(kShuffleKeyInfoKey);
  const SecretBytes shuffle_key(std::move(*bundled));
  wipe(bundled);
  if (shuffle_key.size() != 16 && shuffle_key.size() != 24 && shuffle_key.size() != 32)
    return refuse(kShuffleKeyInfoKey);

  std::array<std::uint8_t, 32> server_pub;
  if (!draw32(sources.server_pub, server_pub.data())) return refuse("server_pub");
  SecretBytes client_priv{platform::Bytes(32)}, aes_key{platform::Bytes(32)};
  if (!draw32(sources.random_bytes, client_priv.data())) return refuse("client_priv");
  if (!draw32(sources.random_bytes, aes_key.data())) return refuse("aes_key");

  TunnelRuntimeConfig config;
  for (auto item : split(*dns_text, ',')) {
    item = trim_spaces_tabs(item);
    if (!item.empty()) config.dns.emplace_back(item);
  }
  for (auto item : split(*routes_text, ',')) {
    if (item.empty()) continue;
    std::vector<std::string_view> parts;
    for (auto part : split(item, ' '))
      if (!part.empty()) parts.push_back(part);
    if (parts.size() != 2) return refuse("routes");
    config.routes.push_back({std::string(parts[0]), std::string(parts[1])});
  }
  if (config.dns.empty()) return refuse("dns");
  if (config.routes.empty()) return refuse("routes");

  json::Value doc = json::Value::object();
  doc["server_pub"] = hex_string(server_pub.data(), server_pub.size());
  doc["client_priv"] = hex_string(client_priv.data(), client_priv.size());
  doc["aes_key"] = hex_string(aes_key.data(), aes_key.size());
  doc["shuf_key"] = hex_string(shuffle_key.data(), shuffle_key.size());
  doc["loginUid"] = *login_uid;
  doc["loginToken"] = *login_token;
  doc["loginDevInfo"] = *login_dev_info;
  std::optional<std::string> text;
  try {
    text = json::write_compact(doc);
  } catch (...) {
  }
  wipe(doc);
  if (!text || !text::is_utf8(*text)) {
    wipe(text);
    return refuse("planeJSON");
  }
  config.plane_json = SecretText(std::move(*text));
  wipe(text);

  config.servers = {TunnelServer{*server_host, *server_port}};
  const std::string* source = text_member(pc, "serverSource");
  if (source && *source == "access_list") {
    const std::string* udp = text_member(pc, "udp");
    std::vector<TunnelServer> listed;
    for (auto item : split(udp ? std::string_view(*udp) : std::string_view(), ',')) {
      if (item.empty()) continue;
      if (auto server = server_from_access_list_entry(item)) listed.push_back(std::move(*server));
    }
    if (listed.size() >= 2 && sources.random_index) {
      const std::size_t n = listed.size();
      const std::size_t k = sources.random_index(n) % n;
      config.servers.clear();
      for (std::size_t i = 0; i < n; ++i) config.servers.push_back(listed[(k + i) % n]);
    }
  }

  config.tunnel_address = *tunnel_address;
  config.tunnel_mask = *tunnel_mask;
  config.mtu = kDefaultMtu;
  if (const std::string* mtu = text_member(pc, "mtu")) {
    if (auto value = text::parse_i64(*mtu)) config.mtu = *value;
  }
  return config;
}

std::optional<TunnelServer> server_from_access_list_entry(std::string_view entry) {
  entry = trim_spaces_tabs(entry);
  // The scheme must be cut before the search for the port, as it has a colon of its own.
  if (auto scheme = entry.find("://"); scheme != std::string_view::npos) entry.remove_prefix(scheme + 3);
  // The last colon separates the port, so a host may contain colons itself. "[vpn]:4500" gives
  // port 4500 and, once the brackets are stripped, host "vpn".
  auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = nonzero_port(entry.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = entry.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // An entry such as ":4500" or "[]:4500" has a port but no host.
  if (host.empty()) return std::nullopt;
  return TunnelServer{std::string(host), *port};
}

std::optional<platform::Bytes> bundled_secret(const std::string& account, const platform::Bundle& bundle) {
  if (account != "shuf_key") return std::nullopt;
  auto hex = bundle.info_string(kShuffleKeyInfoKey);
  if (!hex) return std::nullopt;
  // 32 bytes hold the longest key that is accepted; the converter's answer then tells how many
  // were filled.
  platform::Bytes key(32, 0);
  // The text goes to the converter as a C string: a NUL inside ends it there.
  const std::int32_t n = tvx_shuffle_key_from_hex(hex->c_str(), key.data(), key.size());
  // Zero counts as invalid too, so an empty key never reaches the caller.
  if (n <= 0) {
    tunnel_logger().error("bundled_key_invalid");
    return std::nullopt;
  }
  // Cuts the unused zero bytes off, because the size is what make_runtime_config checks: an answer
  // of 16 leaves 16 bytes.
  key.resize(static_cast<std::size_t>(n));
  return key;
}

std::string hex_string(const std::uint8_t* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // The high half goes first, so 0xa7 becomes "a7" and every byte takes two digits, leading zero
    // included.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace tvx::tunnel
