// Tunnel profile: server choice, host:port parsing, validation, the profile
// file and the provider configuration the tunnel extension reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/fs.h"
#include "common/json.h"
#include "support/outside_json.h"
#include "tunnel_profile/profile.h"

namespace tvx {
namespace {

using tunnel::TunnelProfile;

// Expected JSON is written as text and compared as a parsed value, so the spacing and line breaks
// inside the raw literals do not matter to the tests.
json::Value parse(std::string_view text) { return json::parse_strict(text).value(); }

// The baseline for the tests below: it passes validation as it stands, so a test that changes one
// field knows which field caused the refusal. Its values are repeated in the expected JSON of
// ProfileFile and ProviderConfiguration, so a change here has to be made there too.
TunnelProfile good_profile() {
  TunnelProfile p;
  p.environment = "production";
  p.server_host = "10.0.0.1";
  p.server_port = 9000;
  p.tunnel_address = "10.8.0.2";
  p.tunnel_mask = "255.255.255.0";
  p.dns = {"8.8.8.8"};
  p.mtu = 1350;
  p.data_mode = "fec";
  p.tls_required = true;
  p.routes = {"0.0.0.0 0.0.0.0"};
  p.server_source = tunnel::kSourceAccessList;
  p.line_key = "line_ali_hk";
  p.line_city = "香港";
  p.uid = "10086";
  p.keychain_service = tunnel::kKeychainService;
  p.keychain_access_group = tunnel::kKeychainAccessGroup;
  // The blank entries are deliberate. The profile carries the list as given, and both output
  // formats must keep the blanks; only resolve_server skips them when it looks for a server.
  p.udp = {"", "  ", "10.0.0.1:9000", "10.0.0.2:9001"};
  return p;
}

// Outer whitespace goes first, including the ideographic space, and then the last colon separates
// host from port. There are three refusals: no colon at all, a port that does not parse or fit,
// and an entry that parses but has an empty host or port 0. Error texts quote the trimmed entry,
// so " host " is reported as "host".
TEST(TunnelProfile, SplitHostPort) {
  struct Case {
    const char* entry;
    const char* host;  // nullptr: fails with `error`
    std::uint16_t port;
    const char* error;
  };
  // Splitting at the last colon turns "::1" into host ":" and port 1, while the bracketed form
  // keeps its address whole, brackets included. One leading plus and leading zeros are accepted,
  // so "+443" and "00443" both give 443. 65535 is the highest port; 65536 is refused instead of
  // wrapping to 0 in 16 bits.
  const Case cases[] = {
      {"10.0.0.1:9000", "10.0.0.1", 9000, nullptr},
      {"  [2001:db8::1]:8443 ", "[2001:db8::1]", 8443, nullptr},
      {"\u3000vpn.example:443\t", "vpn.example", 443, nullptr},
      {"h:+443", "h", 443, nullptr},
      {"h:00443", "h", 443, nullptr},
      {"h:65535", "h", 65535, nullptr},
      {"::1", ":", 1, nullptr},
      {"a b:1", "a b", 1, nullptr},
      {"h:-443", nullptr, 0, "接入端口无效: h:-443"},
      {"h:65536", nullptr, 0, "接入端口无效: h:65536"},
      {"h:99999999999999999999", nullptr, 0, "接入端口无效: h:99999999999999999999"},
      {"h:", nullptr, 0, "接入端口无效: h:"},
      {"h:+", nullptr, 0, "接入端口无效: h:+"},
      {"h:-", nullptr, 0, "接入端口无效: h:-"},
      {"h:++4", nullptr, 0, "接入端口无效: h:++4"},
      {"h: 44", nullptr, 0, "接入端口无效: h: 44"},
      {"h:4x", nullptr, 0, "接入端口无效: h:4x"},
      {"h:0", nullptr, 0, "接入地址无效: h:0"},
      {"h:+0", nullptr, 0, "接入地址无效: h:+0"},
      {":443", nullptr, 0, "接入地址无效: :443"},
      {" host ", nullptr, 0, "接入地址缺少端口: host"},
      {"", nullptr, 0, "接入地址缺少端口: "},
  };
  for (const auto& c : cases) {
    auto hp = tunnel::split_host_port(c.entry);
    // The expected host selects the branch. The ASSERT has to come before the reads of hp, because
    // a failed result has no host or port to compare.
    if (c.host) {
      ASSERT_TRUE(hp.ok()) << c.entry << ": " << hp.error();
      EXPECT_EQ(hp->host, c.host) << c.entry;
      EXPECT_EQ(hp->port, c.port) << c.entry;
    } else {
      ASSERT_FALSE(hp.ok()) << c.entry;
      EXPECT_EQ(hp.error(), c.error) << c.entry;
    }
  }
}

// An override that is not blank after trimming wins over the access list and brings its own port.
// With a blank override, the override port is ignored and the list entry supplies both parts.
TEST(TunnelProfile, ResolveServer) {
  struct Case {
    const char* override_host;
    std::uint16_t override_port;
    std::vector<std::string> list;
    const char* host;  // nullptr: fails with `error`
    std::uint16_t port;
    // Holds the expected source when the case succeeds and the expected error text when it fails;
    // a null host tells which.
    const char* source_or_error;
  };
  // The override port is passed on unchecked: " vpn.example " with port 0 resolves to port 0,
  // which only validate_profile_for refuses later. List entries do go through the port check, so
  // "h:0" fails here.
  const Case cases[] = {
      {"", 443, {"", "  ", "10.0.0.1:9000", "10.0.0.2:9001"}, "10.0.0.1", 9000, "access_list"},
      {"\u3000 ", 443, {"\t[::1]:8443 "}, "[::1]", 8443, "access_list"},
      {" vpn.example ", 0, {"10.0.0.1:9000"}, "vpn.example", 0, "override"},
      {"vpn.example", 443, {}, "vpn.example", 443, "override"},
      // The first usable-looking entry decides; later good entries are not tried.
      {"", 443, {" ", "h", "10.0.0.2:9001"}, nullptr, 0, "接入地址缺少端口: h"},
      {"", 443, {"h:0", "10.0.0.2:9001"}, nullptr, 0, "接入地址无效: h:0"},
      {"", 443, {}, nullptr, 0, "接入列表是空的，设置里也没有服务器"},
      {"  ", 443, {"", "\u00a0"}, nullptr, 0, "接入列表是空的，设置里也没有服务器"},
  };
  for (const auto& c : cases) {
    auto r = tunnel::resolve_server(c.override_host, c.override_port, c.list);
    if (c.host) {
      ASSERT_TRUE(r.ok()) << c.override_host << ": " << r.error();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
      EXPECT_EQ(r->source, c.source_or_error);
    } else {
      ASSERT_FALSE(r.ok()) << c.source_or_error;
      EXPECT_EQ(r.error(), c.source_or_error);
    }
  }
}

// Each refusal has a fixed text, and the last two cases pin the order of checks: server address
// and port come before everything else they break, and data mode comes before environment.
// Reordering the checks changes which message the caller gets.
TEST(TunnelProfile, ValidationTexts) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each can change only
    // the profile it is handed.
    void (*change)(TunnelProfile&);
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {"as built", [](TunnelProfile&) {}, nullptr},
      {"blank host", [](TunnelProfile& p) { p.server_host = " \u3000"; }, "服务器地址或端口为空"},
      {"port 0", [](TunnelProfile& p) { p.server_port = 0; }, "服务器地址或端口为空"},
      {"no address", [](TunnelProfile& p) { p.tunnel_address.clear(); }, "隧道地址、掩码或路由为空"},
      {"no mask", [](TunnelProfile& p) { p.tunnel_mask.clear(); }, "隧道地址、掩码或路由为空"},
      {"no routes", [](TunnelProfile& p) { p.routes.clear(); }, "隧道地址、掩码或路由为空"},
      {"blank address is content", [](TunnelProfile& p) { p.tunnel_address = " "; p.routes = {""}; }, nullptr},
      {"kcp", [](TunnelProfile& p) { p.data_mode = "kcp"; }, nullptr},
      {"tcp", [](TunnelProfile& p) { p.data_mode = "tcp"; }, "虚拟 TCP 不是可选数据面"},
      {"FEC", [](TunnelProfile& p) { p.data_mode = "FEC"; }, "虚拟 TCP 不是可选数据面"},
      {"staging", [](TunnelProfile& p) { p.environment = "staging"; }, "隧道环境不可用"},
      {"Production", [](TunnelProfile& p) { p.environment = "Production"; }, "隧道环境不可用"},
      {"LocalHost", [](TunnelProfile& p) { p.server_host = " LocalHost "; }, "生产模式不能指向本机"},
      {"127.0.0.1", [](TunnelProfile& p) { p.server_host = "127.0.0.1"; }, "生产模式不能指向本机"},
      {"::1", [](TunnelProfile& p) { p.server_host = "\t::1"; }, "生产模式不能指向本机"},
      {"127.0.0.2", [](TunnelProfile& p) { p.server_host = "127.0.0.2"; }, nullptr},
      {"[::1]", [](TunnelProfile& p) { p.server_host = "[::1]"; }, nullptr},
      {"no tls", [](TunnelProfile& p) { p.tls_required = false; }, "生产模式要求 TLS"},
      {"no service", [](TunnelProfile& p) { p.keychain_service.clear(); }, "密钥只通过钥匙串服务名和访问组传递"},
      {"no group", [](TunnelProfile& p) { p.keychain_access_group.clear(); }, "密钥只通过钥匙串服务名和访问组传递"},
      {"first failure wins",
       [](TunnelProfile& p) { p.server_port = 0; p.environment = "x"; p.tls_required = false; },
       "服务器地址或端口为空"},
      {"mode before environment",
       [](TunnelProfile& p) { p.data_mode = ""; p.environment = ""; }, "虚拟 TCP 不是可选数据面"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one case's change from leaking into the next.
    TunnelProfile p = good_profile();
    c.change(p);
    auto r = tunnel::validate_profile_for(p);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    } else {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error();
    }
  }
}

TEST(TunnelProfile, ProfileFile) {
  testing::ScratchDir dir;
  ASSERT_TRUE(tunnel::write_profile_file(dir.path(), good_profile()).ok());
  const std::string path = dir.file("tunnel-profile.json");
  EXPECT_EQ(testing::python_json_form(path), "ok");
  // The names are expected in alphabetical order. The parsed comparison further down covers the
  // values.
  EXPECT_EQ(testing::python_key_order(path),
            "data_mode\ndns\nenvironment\nkeychain_access_group\nkeychain_service\nline_city\nline_key\nmtu\n"
            "routes\nsecrets_included\nserver_host\nserver_port\nserver_source\ntls_required\ntunnel_address\n"
            "tunnel_mask\nudp\nuid");
  auto written = json::parse_strict(fs::read_file(path).value());
  ASSERT_TRUE(written.ok());
  // Port, MTU and the flags keep their JSON types here, unlike in the provider configuration,
  // where 9000 becomes "9000". secrets_included is false although good_profile sets no such field.
  EXPECT_EQ(*written, parse(R"({"data_mode": "fec", "dns": ["8.8.8.8"], "environment": "production",
      "keychain_access_group": "group.tolvex.shared", "keychain_service": "TolvexMacKelm.tunnel",
      "line_city": "香港", "line_key": "line_ali_hk", "mtu": 1350, "routes": ["0.0.0.0 0.0.0.0"],
      "secrets_included": false, "server_host": "10.0.0.1", "server_port": 9000,
      "server_source": "access_list", "tls_required": true, "tunnel_address": "10.8.0.2",
      "tunnel_mask": "255.255.255.0", "udp": ["", "  ", "10.0.0.1:9000", "10.0.0.2:9001"], "uid": "10086"})"));

  // A later write replaces the file whole; a write into a missing directory fails cleanly.
  TunnelProfile other = good_profile();
  // An emptied list and a longer one make anything left over from the first write show up in the
  // comparison.
  other.udp.clear();
  other.dns = {"1.1.1.1", "8.8.4.4"};
  ASSERT_TRUE(tunnel::write_profile_file(dir.path(), other).ok());
  EXPECT_EQ(json::parse_strict(fs::read_file(path).value()).value(), tunnel::profile_json(other));
  EXPECT_FALSE(tunnel::write_profile_file(dir.file("missing"), other).ok());
  // Exactly one entry shows that neither successful write left a second file behind and that the
  // failed write did not create the missing directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(TunnelProfile, ProviderConfiguration) {
  json::Value conf = tunnel::provider_configuration(good_profile());
  EXPECT_EQ(conf, parse(R"({"serverHost": "10.0.0.1", "serverPort": "9000", "tunnelAddress": "10.8.0.2",
      "tunnelMask": "255.255.255.0", "dns": "8.8.8.8", "routes": "0.0.0.0 0.0.0.0", "mtu": "1350",
      "dataMode": "fec", "environment": "production", "lineKey": "line_ali_hk", "lineCity": "香港",
      "uid": "10086", "serverSource": "access_list", "keychainService": "TolvexMacKelm.tunnel",
      "keychainAccessGroup": "group.tolvex.shared",
      "secretAccounts": ["server_pub", "client_priv", "aes_key", "shuf_key"], "secretsIncluded": false,
      "udp": ",  ,10.0.0.1:9000,10.0.0.2:9001"})"));
  // The count guards against an added key, and the loop checks that each value outside the two
  // secret keys is text: lists are joined with commas and numbers written in decimal.
  ASSERT_EQ(conf.size(), 18u);
  for (const auto& [key, value] : conf.items()) {
    if (key == "secretAccounts" || key == "secretsIncluded") continue;
    EXPECT_TRUE(value.is_string()) << key;
  }
  // The TLS flag is written to the profile file but is not passed on in this form.
  EXPECT_FALSE(conf.contains("tlsRequired"));

  TunnelProfile p = good_profile();
  p.dns = {"1.1.1.1", "8.8.4.4"};
  p.routes = {"10.0.0.0 255.0.0.0", "192.168.0.0 255.255.0.0"};
  // Emptied fields must stay present as empty strings, not drop out of the configuration.
  p.udp.clear();
  p.line_key.clear();
  p.line_city.clear();
  p.server_port = 65535;
  conf = tunnel::provider_configuration(p);
  EXPECT_EQ(conf["dns"], "1.1.1.1,8.8.4.4");
  EXPECT_EQ(conf["routes"], "10.0.0.0 255.0.0.0,192.168.0.0 255.255.0.0");
  EXPECT_EQ(conf["udp"], "");
  EXPECT_EQ(conf["lineKey"], "");
  EXPECT_EQ(conf["lineCity"], "");
  EXPECT_EQ(conf["serverPort"], "65535");
}

// This check is an exact match without trimming, case folding or address normalisation. Validation
// accepts looser spellings such as " LocalHost " as local, so the two must not be taken as
// interchangeable.
TEST(TunnelProfile, LocalHostNames) {
  for (const char* h : {"localhost", "127.0.0.1", "::1"}) EXPECT_TRUE(tunnel::is_local_host(h)) << h;
  for (const char* h : {"Localhost", " localhost", "127.0.0.2", "[::1]", "0:0:0:0:0:0:0:1", "", "localhost."}) {
    EXPECT_FALSE(tunnel::is_local_host(h)) << h;
  }
}

TEST(TunnelState, ConfigureAndActivate) {
  tunnel::TunnelState state;
  EXPECT_EQ(state.status_json(), parse(R"({"status": "disconnected"})"));

  // Activating without a profile fails and also moves the status from disconnected to
  // needs_config.
  auto missing = state.activate();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "缺少隧道配置");
  EXPECT_EQ(state.status, tunnel::TunnelStatus::needs_config);
  EXPECT_EQ(state.status_json(), parse(R"({"status": "needs_config"})"));

  TunnelProfile bad = good_profile();
  bad.tls_required = false;
  // A refused first profile is not stored, and the status stays at needs_config.
  auto rejected = state.configure(bad);
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), "生产模式要求 TLS");
  EXPECT_FALSE(state.profile.has_value());
  EXPECT_EQ(state.status, tunnel::TunnelStatus::needs_config);

  auto configured = state.configure(good_profile());
  ASSERT_TRUE(configured.ok());
  EXPECT_EQ(*configured, parse(R"({"status": "not_activated"})"));
  EXPECT_EQ(state.profile, good_profile());
  // Success here means that a profile is present, not that the tunnel is up: the status is still
  // not_activated.
  auto activated = state.activate();
  ASSERT_TRUE(activated.ok());
  EXPECT_EQ(*activated, parse(R"({"status": "not_activated"})"));

  // A rejected profile later leaves the stored one in place.
  ASSERT_FALSE(state.configure(bad).ok());
  EXPECT_EQ(state.profile, good_profile());
  EXPECT_EQ(state.status, tunnel::TunnelStatus::not_activated);

  EXPECT_EQ(tunnel::status_name(tunnel::TunnelStatus::disconnecting), "disconnecting");
}

}  // namespace
}  // namespace tvx
