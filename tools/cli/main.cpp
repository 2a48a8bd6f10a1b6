// Drives the core from a terminal: one JSON command per input line, one reply
// per output line. The configuration is a JSON object as the first argument,
// or flags.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/json.h"
#include "tvx_client.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tvx_cli [CONFIG_JSON | --data-dir DIR --app-version V --os-version V --language L]\n"
               "Reads one JSON command per line from stdin and prints each reply on its own line.\n");
  return 2;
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
    char* reply = tvx_client_invoke(handle, line.c_str());
    std::cout << reply << '\n' << std::flush;
    tvx_string_free(reply);
  }
  tvx_client_destroy(handle);
  return 0;
}
