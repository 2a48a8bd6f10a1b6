// Drives the core from a terminal: one JSON command per input line, one reply
// per output line. The configuration is a JSON object as the first argument,
// or flags.
//
// A line ":tunnel_login UID" asks for the tunnel login instead and prints it
// (token redacted) or null.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text.h"
#include "tvx_client.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tvx_cli [CONFIG_JSON | --data-dir DIR --app-version V --os-version V --language L]\n"
               "Reads one JSON command per line from stdin and prints each reply on its own line;\n"
               "a line \":tunnel_login UID\" prints the tunnel login (token redacted) or null.\n");
  return 2;
}

constexpr std::string_view kTunnelLogin = ":tunnel_login";

// The login as the tunnel would get it, but never the token itself: this
// output ends up in terminals and logs.
std::string tunnel_login_line(TvxClientHandle* handle, std::string_view arg) {
  auto uid = tvx::text::parse_u64(tvx::text::trim(arg));
  if (!uid) return "tvx_cli: tunnel_login: " + uid.error();
  char* login = tvx_client_copy_tunnel_login(handle, *uid);
  if (login == nullptr) return "null";
  auto doc = tvx::json::parse_strict(login);
  tvx_string_free(login);
  if (!doc || !doc->is_object()) return "tvx_cli: the tunnel login is not a JSON object";
  if (const std::string* token = tvx::json::get_string(*doc, "loginToken")) {
    (*doc)["loginToken"] = "<redacted, " + std::to_string(token->size()) + " bytes>";
  }
  return tvx::json::write_compact(*doc);
}

}  // namespace

int main(int argc, char** argv) {
  tvx::json::Value config = tvx::json::Value::object();
  int i = 1;
  if (argc > 1 && argv[1][0] == '{') {
    auto parsed = tvx::json::parse_strict(argv[1]);
    if (!parsed || !parsed->is_object()) {
      std::fprintf(stderr, "tvx_cli: configuration is not a JSON object\n");
      return 2;
    }
    config = *parsed;
    i = 2;
  }
  for (; i < argc; i += 2) {
    const char* keys[][2] = {{"--data-dir", "data_dir"},
                             {"--app-version", "app_version"},
                             {"--os-version", "os_version"},
                             {"--language", "language"}};
    const char* key = nullptr;
    for (auto& k : keys) {
      if (std::strcmp(argv[i], k[0]) == 0) key = k[1];
    }
    if (key == nullptr || i + 1 >= argc) return usage();
    config[key] = argv[i + 1];
  }

  TvxClientHandle* handle = tvx_client_create(tvx::json::write_compact(config).c_str());
  if (handle == nullptr) {
    std::fprintf(stderr, "tvx_cli: the core could not open its data directory\n");
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (line.rfind(kTunnelLogin, 0) == 0) {
      std::cout << tunnel_login_line(handle, std::string_view(line).substr(kTunnelLogin.size())) << '\n' << std::flush;
      continue;
    }
    char* reply = tvx_client_invoke(handle, line.c_str());
    std::cout << reply << '\n' << std::flush;
    tvx_string_free(reply);
  }
  tvx_client_destroy(handle);
  return 0;
}
