// The files a client reads when it opens its folder, as left by an earlier
// run or by anything else: "session.json", "ui.json", "lines.json",
// "device.id" and "install.id". Input: the five contents, separated by NUL
// bytes; a part that is missing (fewer NULs) leaves its file absent, and a
// part that is the single byte '-' is written as a directory. Opening must
// give a client or a clear error; a failed open changes none of the files;
// an opened client answers its state document and the local ops.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/fs.h"
#include "common/json.h"
#include "fuzz_dir.h"

namespace {

using namespace tvx;

namespace stdfs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

const char* const kFiles[] = {"session.json", "ui.json", "lines.json", "device.id", "install.id"};

const std::string& root() { return fuzzing::run_dir(); }

std::optional<std::string> read(const std::string& path) {
  auto text = tvx::fs::read_file(path);
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = root() + "/data";
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  stdfs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);

  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::optional<std::string>> before;
  std::size_t at = 0;
  for (const char* name : kFiles) {
    const std::string path = dir + "/" + name;
    if (at > in.size()) {
      before.push_back(std::nullopt);
      continue;
    }
    const std::size_t nul = std::min(in.find('\0', at), in.size());
    const std::string part(in.substr(at, nul - at));
    at = nul + 1;
    if (part == "-") {
      stdfs::create_directory(path);
      before.push_back(std::nullopt);
      continue;
    }
    check(tvx::fs::write_atomic(path, part, 0600).ok());
    before.push_back(part);
  }

  tvx::client::ClientConfiguration cfg;
  cfg.data_dir = dir;
  auto client = tvx::client::Client::open_with_advanced_network(cfg);
  if (!client) {
    check(!client.error().empty());
    // Nothing of what was there is replaced or removed by a failed open.
    for (std::size_t i = 0; i < std::size(kFiles); ++i) {
      if (before[i]) check(read(dir + "/" + kFiles[i]) == before[i]);
    }
    return 0;
  }
  for (const char* op : {R"({"op":"snapshot"})", R"({"op":"bootstrap"})", R"({"op":"logout_local"})",
                         R"({"op":"snapshot"})"}) {
    auto reply = tvx::json::parse_strict(client->invoke(op));
    check(reply && reply->is_object() && (*reply)["ok"].is_boolean());
  }
  return 0;
}
