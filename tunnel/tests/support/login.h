// Start options as the app passes them: a tunnel login of one account.
#pragma once

#include <string>

#include "common/base64.h"
#include "common/json.h"
#include "proto/dev_info.h"

namespace tvx::tunnel_test {

// Supplies the two inputs of a provider start: the app's start options, with an encoded device
// record inside, and the stored provider configuration of one server. The device record goes into
// the options, while the configuration is built apart from them.
inline std::string dev_info_base64() {
  proto::DevInfo d;
  d.devuuid = "0b7e31d4-tunnel-test";
  d.cliver = "1.0.0";
  d.osver = "6.1.0";
  d.devtype = 3;
  d.nettype = 1;
  auto raw = d.encode();
  // The encoder returns bytes and base64 takes a string view, so the bytes are viewed as chars;
  // the named raw keeps them alive during the call.
  return base64::encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// Another uid changes the options alone; provider_configuration keeps "4242".
inline json::Value login_options(const std::string& uid = "4242") {
  return json::Value{{"loginUid", uid},
                     {"loginToken", "token-0123456789"},
                     {"loginDevInfo", dev_info_base64()},
                     {"allowProtocolKeychain", true}};
}

// A provider configuration as the core writes it, for one server.
inline json::Value provider_configuration(const std::string& host = "gw.example", const std::string& port = "4443") {
  // Port and MTU are text here; the provider test expects the numbers 4443 and 1400 back.
  return json::Value{{"secretsIncluded", false},
                     {"secretAccounts", json::Value::array()},
                     {"serverHost", host},
                     {"serverPort", port},
                     {"tunnelAddress", "10.8.0.2"},
                     {"tunnelMask", "255.255.255.0"},
                     {"dns", "1.1.1.1,8.8.8.8"},
                     {"routes", "0.0.0.0 0.0.0.0"},
                     {"uid", "4242"},
                     {"mtu", "1400"},
                     {"dataMode", "fec"},
                     {"lineKey", "hk-1"}};
}

}  // namespace tvx::tunnel_test
