/*
 * Finds files and translated strings under a root folder that holds one "<tag>.lproj" folder per
 * language. The free functions reduce an ordered list of language preferences to at most one
 * available tag, and the constructor takes such a list as preferred_, which path() and localized()
 * then search. String tables are JSON files read on first use and kept in tables_, with mu_ held
 * for the whole of a localized() call.
 */
#include "platform/bundle_resources.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/fs.h"
#include "common/json.h"

namespace tvx::platform {
namespace {

bool is_regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "zh_TW.UTF-8@x" -> "zh-tw": the comparable form of a tag.
std::string normalize_tag(std::string tag) {
  if (auto at = tag.find('@'); at != std::string::npos) tag.erase(at);
  if (auto dot = tag.find('.'); dot != std::string::npos) tag.erase(dot);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return lower(tag);
}

// The result has at least one element, even for an empty string, so callers may read [0]
// unchecked. "zh-hant-tw" gives zh, hant, tw.
std::vector<std::string> subtags(const std::string& norm) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : norm) {
    if (c == '-') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Chinese tags name a region more often than a script; the bundle's folders
// are by script (plus Hong Kong's own).
std::vector<std::string> chinese_candidates(const std::vector<std::string>& tags) {
  bool hant = false, hans = false;
  std::string region;
  for (std::size_t i = 1; i < tags.size(); ++i) {
    if (tags[i] == "hant") hant = true;
    else if (tags[i] == "hans") hans = true;
    else if (tags[i].size() == 2) region = tags[i];
  }
  std::vector<std::string> out;
  // The order is the order of trial. "zh-HK" gives zh-hk then zh-hant, while "zh-Hans-HK" gives
  // only zh-hans, because an explicit simplified script rules out the Hong Kong folder.
  if (region == "hk" || region == "mo") {
    if (!hans) out.push_back("zh-hk");
    out.push_back(hans ? "zh-hans" : "zh-hant");
  } else if (hant || region == "tw") {
    out.push_back("zh-hant");
  } else {
    // Bare "zh" and regions such as "cn" or "sg" without a script end here.
    out.push_back("zh-hans");
  }
  return out;
}

}  // namespace

// Each preference goes through all its fallbacks before the next is looked at, so a loose match
// for the first beats an exact match for the second: with en-US and fr available, the preferences
// en-GB, fr give en-US. The result keeps the spelling of `available`, since it becomes a folder
// name.
std::vector<std::string> preferred_localizations_from(const std::vector<std::string>& available,
                                                      const std::vector<std::string>& preferences) {
  auto find = [&](const std::string& norm) -> std::optional<std::string> {
    for (const auto& a : available)
      if (normalize_tag(a) == norm) return a;
    return std::nullopt;
  };
  for (const auto& pref : preferences) {
    std::string norm = normalize_tag(pref);
    // These locale names carry no language. "C.UTF-8" is caught too, as normalizing has already
    // cut the part after the dot.
    if (norm.empty() || norm == "c" || norm == "posix") continue;
    if (auto m = find(norm)) return {*m};
    auto tags = subtags(norm);
    if (tags[0] == "zh") {
      for (const auto& c : chinese_candidates(tags))
        if (auto m = find(c)) return {*m};
    }
    // Drops subtags from the end: "sr-latn-rs" tries "sr-latn", then "sr". Afterwards tags holds
    // the language alone.
    while (tags.size() > 1) {
      tags.pop_back();
      std::string shorter = tags[0];
      for (std::size_t i = 1; i < tags.size(); ++i) shorter += "-" + tags[i];
      if (auto m = find(shorter)) return {*m};
    }
    // Same language under another region: "en-GB" is served by "en-US".
    for (const auto& a : available)
      if (subtags(normalize_tag(a))[0] == tags[0] && tags[0] != "zh") return {a};
  }
  return {};
}

std::vector<std::string> bundle_localizations_for(const std::vector<std::string>& available,
                                                  const std::vector<std::string>& preferences) {
  auto out = preferred_localizations_from(available, preferences);
  // The result is never empty, but this fallback is not checked against `available`.
  if (out.empty()) out.push_back(kDevelopmentLocalization);
  return out;
}

BundleResources::BundleResources(std::string root, std::vector<std::string> preferred)
    : root_(std::move(root)), preferred_(std::move(preferred)) {}

// A file directly under the root wins over a localized one. Otherwise only the first preferred
// language is searched, with subdir placed inside its folder, as in root/en.lproj/subdir/file.
// `ext` comes without its dot.
std::optional<std::string> BundleResources::path(const std::string& name, const std::string& ext,
                                                 const std::string& subdir) const {
  std::string file = ext.empty() ? name : name + "." + ext;
  std::string dir = subdir.empty() ? root_ : fs::join(root_, subdir);
  std::string p = fs::join(dir, file);
  if (is_regular_file(p)) return p;
  if (!preferred_.empty()) {
    std::string loc = fs::join(root_, preferred_.front() + ".lproj");
    std::string lp = fs::join(subdir.empty() ? loc : fs::join(loc, subdir), file);
    if (is_regular_file(lp)) return lp;
  }
  return std::nullopt;
}

std::vector<std::string> BundleResources::localizations() const {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a root that cannot be opened gives an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(root_, ec)) {
    std::string n = e.path().filename().string();
    // The length test keeps out a folder named just ".lproj", which would yield an empty tag.
    if (n.size() > 6 && n.ends_with(".lproj") && e.is_directory(ec)) out.push_back(n.substr(0, n.size() - 6));
  }
  // Directory order is unspecified. Sorting makes the choice among several regions of one language
  // repeatable, as the first match is taken.
  std::sort(out.begin(), out.end());
  return out;
}

// Call with mu_ held, since a miss inserts into tables_. Tables are held by pointer, so a returned
// reference stays good while others are added.
const BundleResources::Table& BundleResources::table(const std::string& localization,
                                                     const std::string& name) const {
  std::string id = localization + "/" + name;
  auto it = tables_.find(id);
  if (it != tables_.end()) return *it->second;
  auto t = std::make_unique<Table>();
  // A missing or broken table only means no translations.
  auto text = fs::read_file(fs::join(fs::join(root_, localization + ".lproj"), name + ".json"));
  if (text) {
    auto v = json::parse_strict(*text);
    if (v && v->is_object())
      for (const auto& [k, val] : v->items())
        if (val.is_string()) (*t)[k] = val.get<std::string>();
  }
  // An empty table is cached as well, so a missing file is not looked for again.
  return *tables_.emplace(id, std::move(t)).first->second;
}

namespace {

// A table key that starts a message with a detail after it ("接入端口无效: "
// before the port) ends with a space or a colon.
bool ends_as_lead_in(const std::string& k) {
  return k.ends_with(" ") || k.ends_with(":") || k.ends_with("\xEF\xBC\x9A");  // "："
}

}  // namespace

// Exact matches in every preferred language are tried before any lead-in, and a key without a
// translation comes back unchanged.
std::string BundleResources::localized(const std::string& key, const std::string& table_name) const {
  std::lock_guard lock(mu_);
  for (const auto& loc : preferred_) {
    const auto& t = table(loc, table_name);
    if (auto it = t.find(key); it != t.end()) return it->second;
  }
  // A message made of a fixed lead-in and a detail: the lead-in's
  // translation, the detail as it is.
  for (const auto& loc : preferred_) {
    const std::pair<const std::string, std::string>* best = nullptr;
    for (const auto& entry : table(loc, table_name)) {
      const std::string& k = entry.first;
      // The longest lead-in wins: with "Error: " and "Error: port: " in the table, "Error: port:
      // 80" takes the second and keeps "80". The size test requires a detail after the lead-in.
      if (k.size() < key.size() && ends_as_lead_in(k) && key.starts_with(k) && (!best || k.size() > best->first.size()))
        best = &entry;
    }
    if (best) return best->second + key.substr(best->first.size());
  }
  return key;
}

}  // namespace tvx::platform
