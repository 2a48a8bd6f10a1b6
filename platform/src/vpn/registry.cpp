/*
 * Keeps a JSON map from bundle id to the installed executable and its version, and answers which
 * tunnel executable can be run. Reading is all or nothing: one malformed entry fails the whole
 * file, and a lookup then finds no executable. Recording reads the map, replaces one entry and
 * writes the complete map back.
 */
#include "vpn/registry.h"

#include <unistd.h>

#include <filesystem>

#include "common/fs.h"
#include "common/json.h"
#include "vpn/layout.h"

namespace tvx::platform {
namespace vpn {

Result<Registry> read_registry(const std::string& path) {
  if (!fs::exists(path)) return Registry{};
  auto text = fs::read_file(path);
  if (!text) return fail(text.error());
  auto doc = json::parse_strict(*text);
  if (!doc) return fail(doc.error());
  // A top-level value that is not an object leaves the list null, so it meets the same error as a
  // missing member.
  const json::Value* list = doc->is_object() ? json::get_member(*doc, "extensions") : nullptr;
  if (!list || !list->is_object()) return fail("registry has no extension list");
  Registry out;
  for (const auto& [id, entry] : list->items()) {
    const std::string* exe = entry.is_object() ? json::get_string(entry, "executable") : nullptr;
    const std::string* version = entry.is_object() ? json::get_string(entry, "version") : nullptr;
    if (!valid_bundle_id(id) || !exe || !version) return fail("registry entry " + id + " is malformed");
    out[id] = InstalledExtension{*exe, *version};
  }
  return out;
}

Status record_extension(const std::string& path, const std::string& bundle_id, InstalledExtension entry) {
  auto reg = read_registry(path);
  // A damaged registry only lists installed copies; rebuilding it loses nothing
  // that the next activation would not write again.
  Registry r = reg ? std::move(*reg) : Registry{};
  // An entry already held for this id is overwritten, so an update leaves one entry per id.
  r[bundle_id] = std::move(entry);
  json::Value list = json::Value::object();
  for (const auto& [id, e] : r) list[id] = json::Value{{"executable", e.executable}, {"version", e.version}};
  if (auto dir = ensure_private_dir(std::filesystem::path(path).parent_path().string()); !dir) return dir;
  return fs::write_atomic(path, json::write_pretty(json::Value{{"extensions", list}}) + "\n", 0600);
}

}  // namespace vpn

std::optional<std::string> installed_tunnel_executable(const VpnLayout& layout, const std::string& bundle_id) {
  if (!vpn::valid_bundle_id(bundle_id)) return std::nullopt;
  auto reg = vpn::read_registry(layout.registry_path);
  if (!reg) return std::nullopt;
  auto it = reg->find(bundle_id);
  // The file is checked at lookup time, so an executable deleted or made non-executable since it
  // was recorded counts as not installed.
  if (it == reg->end() || access(it->second.executable.c_str(), X_OK) != 0) return std::nullopt;
  return it->second.executable;
}

std::string network_privilege_command(const std::string& executable) {
  // Single quotes keep the path one word for the shell the user pastes it into.
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: a'b becomes 'a'\''b'.
  for (char c : executable) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "sudo setcap cap_net_admin+ep " + quoted + "'";
}

}  // namespace tvx::platform
