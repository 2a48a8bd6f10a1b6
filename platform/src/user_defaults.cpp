/*
 * Keeps settings as one JSON object in a file and caches nothing: a read parses the file anew, and
 * a change loads the whole object, edits it and writes it all back through write_domain().
 */
#include "platform/user_defaults.h"

#include "common/fs.h"

namespace tvx::platform {

std::optional<json::Value> UserDefaults::persistent_domain() const {
  auto text = fs::read_file(path_);
  if (!text) return std::nullopt;
  auto v = json::parse_strict(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

std::optional<json::Value> UserDefaults::object(const std::string& key) const {
  auto domain = persistent_domain();
  if (!domain) return std::nullopt;
  auto it = domain->find(key);
  if (it == domain->end()) return std::nullopt;
  return *it;
}

namespace {

Status write_domain(const std::string& path, const json::Value& domain) {
  auto slash = path.rfind('/');
  // A path such as "/a.json" has its only slash at 0 and needs no directory made; "a/b.json" makes
  // "a".
  if (slash != std::string::npos && slash > 0) {
    if (auto made = fs::make_dirs(path.substr(0, slash)); !made) return made;
  }
  return fs::write_atomic(path, json::write_pretty(domain) + "\n", 0600);
}

}  // namespace

Status UserDefaults::set(const std::string& key, const json::Value& value) const {
  json::Value domain = persistent_domain().value_or(json::Value::object());
  domain[key] = value;
  return write_domain(path_, domain);
}

Status UserDefaults::remove(const std::string& key) const {
  auto domain = persistent_domain();
  // Nothing to remove counts as success and leaves the file untouched.
  if (!domain || !domain->contains(key)) return {};
  domain->erase(key);
  return write_domain(path_, *domain);
}

}  // namespace tvx::platform
