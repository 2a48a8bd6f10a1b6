/*
 * Converts the profile list to and from its JSON text and reads or replaces the file that holds
 * it. Parsing is all or nothing: one malformed profile fails the whole list, so a caller that
 * reads, changes and writes back cannot silently drop an entry it did not understand. Both
 * directions use the protocol converters of the control channel.
 */
#include "vpn/profile_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "common/fs.h"
#include "common/json.h"
#include "vpn/control.h"
#include "vpn/layout.h"

namespace tvx::platform::vpn {

Result<std::vector<ProfileRecord>> parse_profiles(const std::string& text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("profiles file is not an object");
  const json::Value* list = json::get_member(*doc, "profiles");
  if (!list || !list->is_array()) return fail("profiles file has no profile list");
  std::vector<ProfileRecord> out;
  std::set<std::string> seen;
  for (const json::Value& p : *list) {
    if (!p.is_object()) return fail("profile is not an object");
    const std::string* id = json::get_string(p, "id");
    const std::string* description = json::get_string(p, "localized_description");
    const bool* enabled = json::get_bool(p, "enabled");
    const bool* on_demand = json::get_bool(p, "on_demand_enabled");
    if (!id || !valid_profile_id(*id)) return fail("profile has no valid id");
    // Saving finds a profile by its id, so two entries with the same id would be ambiguous and the
    // file is refused.
    if (!seen.insert(*id).second) return fail("profile id " + *id + " is stored twice");
    // These are pointers, so a stored false counts as present; only a missing member or one of
    // another type makes the profile incomplete.
    if (!description || !enabled || !on_demand) return fail("profile " + *id + " is incomplete");
    ProfileRecord r{*id, *description, *enabled, *on_demand, std::nullopt};
    if (const json::Value* proto = json::get_member(p, "protocol"); proto && !proto->is_null()) {
      r.protocol = protocol_from_json(*proto);
      if (!r.protocol) return fail("profile " + *id + " has a malformed protocol");
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string serialize_profiles(const std::vector<ProfileRecord>& profiles) {
  json::Value list = json::Value::array();
  for (const auto& r : profiles) {
    json::Value p{{"id", r.id},
                  {"localized_description", r.localized_description},
                  {"enabled", r.enabled},
                  {"on_demand_enabled", r.on_demand_enabled}};
    // A profile without a protocol is written as null, which parse_profiles reads back as no
    // protocol.
    p["protocol"] = r.protocol ? protocol_to_json(*r.protocol) : json::Value(nullptr);
    list.push_back(std::move(p));
  }
  return json::write_pretty(json::Value{{"version", 1}, {"profiles", std::move(list)}}) + "\n";
}

Result<std::vector<ProfileRecord>> read_profiles(const std::string& path) {
  // No file yet means no profiles, which lets the first save start from an empty list. A file that
  // exists but cannot be read is an error instead.
  if (!fs::exists(path)) return std::vector<ProfileRecord>{};
  auto text = fs::read_file(path);
  if (!text) return fail(text.error());
  return parse_profiles(*text);
}

Status write_profiles(const std::string& path, const std::vector<ProfileRecord>& profiles) {
  // The directory is made and checked before the write, so on a first save it exists and a
  // directory of another user stops the save before any profile data is written.
  if (auto dir = ensure_private_dir(std::filesystem::path(path).parent_path().string()); !dir) return dir;
  if (auto w = fs::write_atomic(path, serialize_profiles(profiles), 0600); !w) return w;
  // The umask may have taken bits away but must not have left more than ours.
  chmod(path.c_str(), 0600);
  return {};
}

}  // namespace tvx::platform::vpn
