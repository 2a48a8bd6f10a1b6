// Reading a start's configuration: every refusal, the lists, the access-list
// rotation, the plane's document and the bundled shuffle key.
#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "common/text.h"
#include "runtime_config.h"
#include "support/fakes.h"
#include "support/login.h"
#include "tvx_plane.h"

namespace tvx::tunnel_test {
namespace {

using tunnel::ConfigRefusal;
using tunnel::ConfigSources;
using tunnel::RoutePair;
using tunnel::TunnelRuntimeConfig;
using tunnel::TunnelServer;

// Sixteen bytes is one of the three lengths the bundle test accepts for a shuffle key, next to 24
// and 32. The plane's document prints it as 32 hex digits, "5a" sixteen times.
const platform::Bytes kShuffleKey(16, 0x5a);

// Pinned key material: the server key is all 0x11, the two random draws all
// 0x22 then all 0x33; the rotation starts at `index`.
struct Sources {
  // An empty optional stands for a bundle without the key. The source lambda reads this field when
  // it is called, so a case may still change it after make().
  std::optional<platform::Bytes> shuffle_key = kShuffleKey;
  std::int32_t server_pub_answer = 32;
  // One answer per draw, in the order the reader asks: the first belongs to client_priv, the
  // second to aes_key. As with the server key, 32 means the whole key was delivered and -1 that
  // the source failed.
  std::vector<std::int32_t> random_answers = {32, 32};
  std::size_t index = 0;
  // Counts over the life of the object and indexes random_answers, which holds two entries. One
  // Sources therefore serves one full read; a second one would index past the end.
  int draws = 0;
  // Keeps the list size passed at each call, so an empty vector shows that no rotation was drawn.
  std::vector<std::size_t> index_asked;

  // The lambdas capture this, so the Sources must stay in place and outlive the ConfigSources made
  // from it. Copies of that result share the same counters.
  ConfigSources make() {
    ConfigSources s;
    s.bundled_secret = [this](const std::string& account) {
      return account == "shuf_key" ? shuffle_key : std::nullopt;
    };
    s.server_pub = [this](std::uint8_t* b, std::size_t n) {
      // The buffer is filled even when the answer is -1, so a refusal has to come from the
      // returned count and not from the bytes.
      std::fill(b, b + n, 0x11);
      return server_pub_answer;
    };
    s.random_bytes = [this](std::uint8_t* b, std::size_t n) {
      // Here draws still holds the number of earlier draws; the return below raises it. The two
      // fill bytes differ so that swapped keys would show up in the document.
      std::fill(b, b + n, draws == 0 ? 0x22 : 0x33);
      return random_answers[static_cast<std::size_t>(draws++)];
    };
    s.random_index = [this](std::size_t n) {
      index_asked.push_back(n);
      return index;
    };
    return s;
  }
};

using ReadResult = Result<TunnelRuntimeConfig, ConfigRefusal>;

// The sources come in by reference because the caller looks at index_asked after the read.
ReadResult read(const json::Value& pc, const std::optional<json::Value>& options, Sources& sources) {
  return tunnel::make_runtime_config(pc, options, sources.make());
}

// Both documents are built anew for each call, so one case's edit can't leak into the next. The
// Sources ends with the call; a test that has to inspect the draws calls read() itself.
ReadResult read_edited(const std::function<void(json::Value&, json::Value&)>& edit) {
  json::Value pc = provider_configuration(), options = login_options();
  edit(pc, options);
  Sources sources;
  return read(pc, options, sources);
}

TEST(RuntimeConfig, ReadsTheProviderConfigurationAndLogin) {
  Sources sources;
  auto c = read(provider_configuration(), login_options(), sources);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->servers, (std::vector<TunnelServer>{{"gw.example", 4443}}));
  EXPECT_EQ(c->tunnel_address, "10.8.0.2");
  EXPECT_EQ(c->tunnel_mask, "255.255.255.0");
  EXPECT_EQ(c->dns, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(c->routes, (std::vector<RoutePair>{{"0.0.0.0", "0.0.0.0"}}));
  EXPECT_EQ(c->mtu, 1400);
  // With a single server there is nothing to rotate, so the random index must not be asked for.
  EXPECT_TRUE(sources.index_asked.empty());

  // Parsing before the comparison makes the check one of members and values rather than of text
  // layout.
  auto doc = json::parse_strict(c->plane_json);
  ASSERT_TRUE(doc) << c->plane_json.str();
  // Each byte becomes two hex digits, so a 32-byte key of 0x11 reads as sixty-four '1's. The '2's
  // and '3's pin the order of the draws: client key first, then AES key. Comparing the whole
  // object also catches a member too many.
  const json::Value want = {{"server_pub", std::string(64, '1')},
                            {"client_priv", std::string(64, '2')},
                            {"aes_key", std::string(64, '3')},
                            {"shuf_key", "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"},
                            {"loginUid", "4242"},
                            {"loginToken", "token-0123456789"},
                            {"loginDevInfo", dev_info_base64()}};
  EXPECT_EQ(*doc, want);
}

// Each refusal names the key that broke its rule, so the log can say it.
TEST(RuntimeConfig, RefusesEveryBrokenRuleNamingTheField) {
  using Edit = std::function<void(json::Value&, json::Value&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* field;
  };
  // The helpers return closures that hold the value by copy, since the Edit runs long after the
  // helper has returned. The key stays a bare pointer, which works because the callers pass string
  // literals.
  auto set = [](const char* key, json::Value v) -> Edit {
    return [key, v](json::Value& pc, json::Value&) { pc[key] = v; };
  };
  // Erasing a key and setting it to an empty string are separate cases: the reader has to refuse
  // both, and under the same name.
  auto drop = [](const char* key) -> Edit { return [key](json::Value& pc, json::Value&) { pc.erase(key); }; };
  auto set_option = [](const char* key, json::Value v) -> Edit {
    return [key, v](json::Value&, json::Value& o) { o[key] = v; };
  };
  auto drop_option = [](const char* key) -> Edit { return [key](json::Value&, json::Value& o) { o.erase(key); }; };
  // The limits are taken one step outside: port 65536 is one above the highest, and
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds. Types are strict,
  // so the number 4443 is no port and neither "false" nor 0 counts as the boolean false. The
  // login's "+4242" is refused against the uid "4242" because the two are compared as text, though
  // they are the same number.
  const std::vector<Case> cases = {
      {"secretsIncluded absent", drop("secretsIncluded"), "secretsIncluded"},
      {"secretsIncluded true", set("secretsIncluded", true), "secretsIncluded"},
      {"secretsIncluded as text", set("secretsIncluded", "false"), "secretsIncluded"},
      {"secretsIncluded as number", set("secretsIncluded", 0), "secretsIncluded"},
      {"serverHost absent", drop("serverHost"), "serverHost"},
      {"serverHost empty", set("serverHost", ""), "serverHost"},
      {"serverHost not text", set("serverHost", 1), "serverHost"},
      {"serverPort absent", drop("serverPort"), "serverPort"},
      {"serverPort empty", set("serverPort", ""), "serverPort"},
      {"serverPort 0", set("serverPort", "0"), "serverPort"},
      {"serverPort 65536", set("serverPort", "65536"), "serverPort"},
      {"serverPort with a leading space", set("serverPort", " 4443"), "serverPort"},
      {"serverPort negative", set("serverPort", "-1"), "serverPort"},
      {"serverPort as number", set("serverPort", 4443), "serverPort"},
      {"tunnelAddress absent", drop("tunnelAddress"), "tunnelAddress"},
      {"tunnelMask absent", drop("tunnelMask"), "tunnelMask"},
      {"dns absent", drop("dns"), "dns"},
      {"routes absent", drop("routes"), "routes"},
      {"dns not text", set("dns", json::Value::array({"1.1.1.1"})), "dns"},
      {"uid absent", drop("uid"), "uid"},
      {"uid 0", set("uid", "0"), "uid"},
      {"uid empty", set("uid", ""), "uid"},
      {"uid not a number", set("uid", "42x"), "uid"},
      {"uid over 64 bits", set("uid", "18446744073709551616"), "uid"},
      {"loginUid with a plus sign", set_option("loginUid", "+4242"), "loginUid"},
      {"loginUid another account", set_option("loginUid", "4243"), "loginUid"},
      {"loginUid as number", set_option("loginUid", 4242), "loginUid"},
      {"loginUid absent", drop_option("loginUid"), "loginUid"},
      {"loginToken empty", set_option("loginToken", ""), "loginToken"},
      {"loginToken absent", drop_option("loginToken"), "loginToken"},
      {"loginDevInfo empty", set_option("loginDevInfo", ""), "loginDevInfo"},
      {"loginDevInfo not text", set_option("loginDevInfo", true), "loginDevInfo"},
      {"dns only commas and spaces", set("dns", " , ,\t,"), "dns"},
      {"routes empty", set("routes", ""), "routes"},
      {"routes only commas", set("routes", ",,"), "routes"},
      {"a route of one part", set("routes", "0.0.0.0 0.0.0.0,10.0.0.0"), "routes"},
      {"a route of three parts", set("routes", "10.0.0.0 255.0.0.0 x"), "routes"},
      {"a route of spaces only", set("routes", "10.0.0.0 255.0.0.0,   "), "routes"},
      {"a route split by a tab", set("routes", "10.0.0.0\t255.0.0.0"), "routes"},
      {"tunnelAddress not text", set("tunnelAddress", 10), "tunnelAddress"},
      {"routes not text", set("routes", json::Value::object()), "routes"},
      {"loginToken not text", set_option("loginToken", 7), "loginToken"},
      {"two broken: the earlier rule is named",
       [](json::Value& pc, json::Value& o) {
         // Both values are refused on their own in the cases above. Together they show that the
         // port is checked before the token and that the read stops at the first broken rule.
         pc["serverPort"] = "0";
         o["loginToken"] = "";
       },
       "serverPort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = read_edited(c.edit);
    // An assertion and not an expectation, as error() may be read only when the result holds a
    // refusal. It leaves the test, so the cases after a failing one don't run.
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().field, c.field);
  }
}

// These cases call make_runtime_config directly, because the read() helper takes a configuration
// that exists and couldn't pass on a missing one.
TEST(RuntimeConfig, RefusedWithoutConfigurationOptionsOrKeys) {
  struct Case {
    const char* name;
    std::optional<json::Value> pc, options;
    // Left empty where the default sources will do. Calling an empty std::function throws, hence
    // the check before the call in the loop.
    std::function<void(Sources&)> sources;
    const char* field;
  };
  // The answers {-1, 32} fail the first draw and so name client_priv; {32, -1} let it pass and
  // fail the second, aes_key. The 20-byte key shows that the reader checks the length itself,
  // whatever the source hands over. A missing or badly sized shuffle key is reported under its
  // name in the bundle, not as shuf_key.
  const std::vector<Case> cases = {
      {"no provider configuration", std::nullopt, login_options(), {}, "providerConfiguration"},
      {"empty provider configuration", json::Value::object(), login_options(), {}, "providerConfiguration"},
      {"provider configuration not an object", json::Value::array({1}), login_options(), {},
       "providerConfiguration"},
      {"no start options", provider_configuration(), std::nullopt, {}, "startOptions"},
      {"start options not an object", provider_configuration(), json::Value::array(), {}, "startOptions"},
      {"no shuffle key", provider_configuration(), login_options(), [](Sources& s) { s.shuffle_key.reset(); },
       "TolvexShuffleKeyHex"},
      {"shuffle key of 20 bytes", provider_configuration(), login_options(),
       [](Sources& s) { s.shuffle_key = platform::Bytes(20, 1); }, "TolvexShuffleKeyHex"},
      {"no server key", provider_configuration(), login_options(), [](Sources& s) { s.server_pub_answer = -1; },
       "server_pub"},
      {"no random client key", provider_configuration(), login_options(),
       [](Sources& s) { s.random_answers = {-1, 32}; }, "client_priv"},
      {"no random AES key", provider_configuration(), login_options(),
       [](Sources& s) { s.random_answers = {32, -1}; }, "aes_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sources sources;
    if (c.sources) c.sources(sources);
    auto config = tunnel::make_runtime_config(c.pc, c.options, sources.make());
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().field, c.field);
  }
}

TEST(RuntimeConfig, CleansListsAndReadsNumbers) {
  struct Case {
    const char* name;
    json::Value pc_edit;  // members replaced in the base configuration
    std::vector<std::string> dns;
    std::vector<RoutePair> routes;
    std::int64_t mtu;
    std::uint16_t port;
  };
  // What the base configuration yields when a case leaves the routes alone.
  const std::vector<RoutePair> kDefaultRoute = {{"0.0.0.0", "0.0.0.0"}};
  const std::vector<Case> cases = {
      {"spaces, tabs and empty items around addresses",
       {{"dns", " 1.1.1.1 ,, \t8.8.8.8\t, 1.1.1.1"}},
       {"1.1.1.1", "8.8.8.8", "1.1.1.1"},
       kDefaultRoute,
       1400,
       4443},
      {"two spaces inside a route, empty route items",
       {{"routes", ",10.0.0.0  255.0.0.0,, 172.16.0.0 255.240.0.0 "}},
       {"1.1.1.1", "8.8.8.8"},
       {{"10.0.0.0", "255.0.0.0"}, {"172.16.0.0", "255.240.0.0"}},
       1400,
       4443},
      {"line breaks are part of an address", {{"dns", "1.1.1.1\n"}}, {"1.1.1.1\n"}, kDefaultRoute, 1400, 4443},
      {"port with a plus sign", {{"serverPort", "+4443"}}, {"1.1.1.1", "8.8.8.8"}, kDefaultRoute, 1400, 4443},
      {"highest port", {{"serverPort", "65535"}}, {"1.1.1.1", "8.8.8.8"}, kDefaultRoute, 1400, 65535},
      {"mtu not a number", {{"mtu", "abc"}}, {"1.1.1.1", "8.8.8.8"}, kDefaultRoute, 1350, 4443},
      {"mtu with a space", {{"mtu", " 1400"}}, {"1.1.1.1", "8.8.8.8"}, kDefaultRoute, 1350, 4443},
      {"mtu as a number", {{"mtu", 1400}}, {"1.1.1.1", "8.8.8.8"}, kDefaultRoute, 1350, 4443},
      {"mtu negative, passed on", {{"mtu", "-5"}}, {"1.1.1.1", "8.8.8.8"}, kDefaultRoute, -5, 4443},
      {"mtu with a plus sign", {{"mtu", "+1280"}}, {"1.1.1.1", "8.8.8.8"}, kDefaultRoute, 1280, 4443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value pc = provider_configuration();
    // Members named by the case replace those of the base; the rest keep their values, which is
    // why most rows expect the same servers and addresses.
    for (auto& [k, v] : c.pc_edit.items()) pc[k] = v;
    // A new object for each case, since a read uses up both random answers.
    Sources sources;
    auto config = read(pc, login_options(), sources);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->dns, c.dns);
    EXPECT_EQ(config->routes, c.routes);
    EXPECT_EQ(config->mtu, c.mtu);
    EXPECT_EQ(config->servers, (std::vector<TunnelServer>{{"gw.example", c.port}}));
  }
  json::Value pc = provider_configuration();
  // The table can replace a member but not remove one, so the absent MTU is tried on its own. It
  // gets the same 1350 as unreadable text.
  pc.erase("mtu");
  Sources sources;
  auto config = read(pc, login_options(), sources);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->mtu, 1350);
}

// The plus sign is accepted when both sides carry it: "+4242" reads as a number other than 0 and
// the two texts are equal. The document then passes the text on as given, sign included.
TEST(RuntimeConfig, AccountNumberWithPlusSignMatchesTheSameText) {
  auto c = read_edited([](json::Value& pc, json::Value& o) {
    pc["uid"] = "+4242";
    o["loginUid"] = "+4242";
  });
  ASSERT_TRUE(c);
  EXPECT_EQ(json::parse_strict(c->plane_json)->at("loginUid"), "+4242");
}

// With n usable entries and a starting index i, the servers come out as entries i, i+1 and so on,
// wrapping at n. The list counts only when serverSource is "access_list" and at least two entries
// are usable; otherwise serverHost and serverPort give the one server.
TEST(RuntimeConfig, AccessListRotatesFromARandomServer) {
  struct Case {
    const char* name;
    json::Value source;  // null: absent
    json::Value udp;     // null: absent
    std::size_t index;
    std::vector<TunnelServer> servers;
    bool index_drawn;
  };
  const TunnelServer host{"gw.example", 4443};
  // One entry of each accepted form: plain host, bracketed IPv6 address and one with a scheme in
  // front. The stray spaces must be trimmed away.
  const json::Value three = "h1.example:7001, [::1]:443 ,udp://10.0.0.3:7003";
  // The index counts usable entries, not the items in the text. In the fourth case "nocolon", port
  // 0 and the empty item drop out, leaving h1 and h3, so index 1 starts at h3.
  const std::vector<Case> cases = {
      {"three entries from the first", "access_list", three, 0,
       {{"h1.example", 7001}, {"::1", 443}, {"10.0.0.3", 7003}}, true},
      {"three entries from the second, wrapping", "access_list", three, 1,
       {{"::1", 443}, {"10.0.0.3", 7003}, {"h1.example", 7001}}, true},
      {"three entries from the last", "access_list", three, 2,
       {{"10.0.0.3", 7003}, {"h1.example", 7001}, {"::1", 443}}, true},
      {"invalid entries skipped", "access_list", "h1.example:7001,nocolon,h2.example:0,,h3.example:9", 1,
       {{"h3.example", 9}, {"h1.example", 7001}}, true},
      {"one valid entry keeps the server host", "access_list", "h1.example:7001,bad", 0, {host}, false},
      {"no list", "access_list", nullptr, 0, {host}, false},
      {"list not text", "access_list", 5, 0, {host}, false},
      {"another source: the list is not read", "udp", three, 0, {host}, false},
      {"no source: the list is not read", nullptr, three, 0, {host}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value pc = provider_configuration();
    if (!c.source.is_null()) pc["serverSource"] = c.source;
    if (!c.udp.is_null()) pc["udp"] = c.udp;
    Sources sources;
    sources.index = c.index;
    auto config = read(pc, login_options(), sources);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->servers, c.servers);
    EXPECT_EQ(!sources.index_asked.empty(), c.index_drawn);
    if (c.index_drawn) {
      // The bound handed to the random source must be the number of usable entries. A larger one,
      // such as the raw item count of five in the fourth case, could return an index outside the
      // list.
      EXPECT_EQ(sources.index_asked[0], c.servers.size());
    }
  }
}

// Draws from the real source, so it samples rather than proves. Sizes start at 2, the smallest
// list that rotates, and an unsigned index needs no check against a lower bound.
TEST(RuntimeConfig, SystemRotationStaysInRange) {
  auto sources = ConfigSources::system();
  for (std::size_t n = 2; n < 6; ++n)
    for (int i = 0; i < 50; ++i) EXPECT_LT(sources.random_index(n), n);
}

TEST(AccessListEntry, HostAndPort) {
  struct Case {
    const char* entry;
    std::optional<TunnelServer> want;
  };
  const std::vector<Case> cases = {
      {"h.example:80", TunnelServer{"h.example", 80}},
      {" \th.example:80\t ", TunnelServer{"h.example", 80}},
      {"[2001:db8::1]:443", TunnelServer{"2001:db8::1", 443}},
      {"2001:db8::1:53", TunnelServer{"2001:db8::1", 53}},
      {"udp://h.example:9", TunnelServer{"h.example", 9}},
      {"a://b://c:5", TunnelServer{"b://c", 5}},
      {"h.example:+80", TunnelServer{"h.example", 80}},
      {"h.example:65535", TunnelServer{"h.example", 65535}},
      {"[[h]]:1", TunnelServer{"h", 1}},
      {" h .example:80", TunnelServer{"h .example", 80}},
      {"h.example:0", std::nullopt},
      {"h.example:65536", std::nullopt},
      {"h.example", std::nullopt},
      {"h.example:", std::nullopt},
      {"h.example: 80", std::nullopt},
      {":80", std::nullopt},
      {"[]:80", std::nullopt},
      {"udp://:80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(tunnel::server_from_access_list_entry(c.entry), c.want);
  }
}

TEST(BundledSecret, ShuffleKeyFromTheBundle) {
  struct Case {
    const char* name;
    json::Value value;  // null: absent
    // In bytes, half the number of hex digits left after trimming; empty when no key may come
    // back.
    std::optional<std::size_t> length;
    // A value that is text but unusable is an error worth a log line. An absent value or one of
    // another type yields no key without a message.
    bool logged;
  };
  const std::string hex16 = "00112233445566778899aabbccddeeff";
  // Each refused text breaks one rule: 40 digits are valid hex but make 20 bytes, 33 digits leave
  // half a byte over, and 32 times 'g' has the right length without being hex.
  const std::vector<Case> cases = {
      {"16 bytes", hex16, 16, false},
      {"24 bytes in upper case", "00112233445566778899AABBCCDDEEFF0011223344556677", 24, false},
      {"32 bytes with white space around", " " + hex16 + hex16 + "\n", 32, false},
      {"20 bytes", "00112233445566778899aabbccddeeff00112233", std::nullopt, true},
      {"odd number of digits", hex16 + "0", std::nullopt, true},
      {"not hex", std::string(32, 'g'), std::nullopt, true},
      {"absent", nullptr, std::nullopt, false},
      {"not text", 16, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each pass, so the entries counted below belong to this case.
    LogCapture log;
    json::Value info = {{"CFBundleIdentifier", "com.tolvex.corvane.tunnel"}};
    if (!c.value.is_null()) info["TolvexShuffleKeyHex"] = c.value;
    const platform::Bundle bundle("", info);
    auto key = tunnel::bundled_secret("shuf_key", bundle);
    ASSERT_EQ(key.has_value(), c.length.has_value());
    if (key) {
      EXPECT_EQ(key->size(), *c.length);
      std::string want(text::trim(c.value.get<std::string>()));
      // hex_string writes lower case, so the expected text is lowered too; the upper-case key
      // would not match otherwise. The cast to unsigned char is needed because std::tolower is
      // undefined for negative values other than EOF.
      for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(tunnel::hex_string(*key), want);
    }
    if (c.logged) {
      ASSERT_EQ(log.entries.size(), 1u);
      EXPECT_EQ(log.entries[0].message, "bundled_key_invalid");
      EXPECT_EQ(log.entries[0].level, platform::LogLevel::error);
      EXPECT_EQ(log.entries[0].category, "TunnelAcceptance");
    } else {
      EXPECT_TRUE(log.entries.empty());
    }
    // The same bundle has no answer for another account, even when its shuffle key is good. Asked
    // after the log check, so it can't disturb the count.
    EXPECT_FALSE(tunnel::bundled_secret("aes_key", bundle));
  }
}

TEST(HexString, LowerCaseWithoutSeparators) {
  EXPECT_EQ(tunnel::hex_string(platform::Bytes{}), "");
  // 0x00 and 0x0a show that each byte keeps its leading zero; without it the digits could no
  // longer be split back into bytes.
  EXPECT_EQ(tunnel::hex_string(platform::Bytes{0x00, 0xff, 0x0a, 0xb1}), "00ff0ab1");
}

TEST(RuntimeConfig, NetworkSettingsForOneServer) {
  Sources sources;
  json::Value pc = provider_configuration();
  pc["routes"] = "10.0.0.0 255.0.0.0,0.0.0.0 0.0.0.0";
  auto c = read(pc, login_options(), sources);
  ASSERT_TRUE(c);
  platform::TunnelNetworkSettings want;
  // The remote address is the argument, not the configured gw.example, since the server in use
  // changes with the rotation. The routes keep the order of the text, with the default route last
  // here.
  want.tunnel_remote_address = "h2.example";
  want.ipv4_addresses = {"10.8.0.2"};
  want.ipv4_subnet_masks = {"255.255.255.0"};
  want.ipv4_included_routes = {{"10.0.0.0", "255.0.0.0"}, {"0.0.0.0", "0.0.0.0"}};
  want.dns_servers = {"1.1.1.1", "8.8.8.8"};
  want.mtu = 1400;
  EXPECT_EQ(c->network_settings("h2.example"), want);
}

TEST(RuntimeConfig, TheRealPlaneAcceptsTheDocument) {
  // The system's key sources with a shuffle key, checked by the plane itself.
  auto sources = ConfigSources::system();
  // Replaces just the bundle lookup, so the key draws and the server key still come from the
  // system.
  sources.bundled_secret = [](const std::string&) { return std::optional<platform::Bytes>(kShuffleKey); };
  auto first = tunnel::make_runtime_config(provider_configuration(), login_options(), sources);
  auto second = tunnel::make_runtime_config(provider_configuration(), login_options(), sources);
  ASSERT_TRUE(first && second);
  TvxPlaneHandle* plane = tvx_plane_create(first->plane_json.str().c_str());
  ASSERT_NE(plane, nullptr);
  // Creating the plane checks the document but doesn't log in, hence a pending status. The test
  // owns the handle until the destroy below.
  EXPECT_EQ(tvx_plane_status(plane), TVX_PLANE_PENDING);
  tvx_plane_destroy(plane);
  // Fresh client and AES keys at every start; the same server key.
  auto a = json::parse_strict(first->plane_json), b = json::parse_strict(second->plane_json);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->at("client_priv"), b->at("client_priv"));
  EXPECT_NE(a->at("aes_key"), b->at("aes_key"));
  // The two draws within one start must differ as well, which would fail if one buffer served for
  // both keys.
  EXPECT_NE(a->at("client_priv"), a->at("aes_key"));
  EXPECT_EQ(a->at("server_pub"), b->at("server_pub"));
  // The same seven members as in the pinned document above, so nothing extra is passed on with the
  // real sources either.
  EXPECT_EQ(a->size(), 7u);
}

}  // namespace
}  // namespace tvx::tunnel_test
