/*
 * Loads a directory's Info.json into memory and answers key lookups from that copy. The main
 * bundle uses the running executable's directory. A failed load leaves an empty object, so lookups
 * then give nullopt.
 */
#include "platform/bundle.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "common/fs.h"

namespace tvx::platform {
namespace {

std::string executable_dir() {
  std::string buf(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts long paths silently, so a result filling all 4096 bytes counts as failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  const std::size_t slash = buf.rfind('/');
  if (slash == std::string::npos) return {};
  // "/opt/x/app" gives "/opt/x"; "/app" gives "/", not an empty string, which load() takes as no
  // directory.
  return slash == 0 ? std::string("/") : buf.substr(0, slash);
}

}  // namespace

Bundle Bundle::load(std::string dir) {
  json::Value info = json::Value::object();
  if (!dir.empty()) {
    if (auto text = fs::read_file(fs::join(dir, "Info.json"))) {
      if (auto v = json::parse_strict(*text); v && v->is_object()) info = std::move(*v);
    }
  }
  return Bundle(std::move(dir), std::move(info));
}

const Bundle& Bundle::main() {
  // Initialised once, even with concurrent first callers, and never deleted, so the reference
  // stays valid during static destruction.
  static const Bundle* b = new Bundle(Bundle::load(executable_dir()));
  return *b;
}

std::optional<json::Value> Bundle::info_value(const std::string& key) const {
  if (!info_.is_object()) return std::nullopt;
  auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> Bundle::info_string(const std::string& key) const {
  if (const std::string* s = json::get_string(info_, key)) return *s;
  return std::nullopt;
}

}  // namespace tvx::platform
