// Resources of the app bundle: files under <bundle dir>/Resources, the
// localisations it ships (<name>.lproj folders) and their string tables.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tvx::platform {

// The language the bundle's texts are written in; its table keys are the texts.
inline constexpr const char* kDevelopmentLocalization = "zh-Hans";

class BundleResources {
 public:
  // `root` is the Resources folder itself. `preferred` is the bundle's
  // preferred localisations, best first.
  BundleResources(std::string root, std::vector<std::string> preferred);

  // The main bundle's Resources, with the localisation chosen for the app
  // (the app's "AppleLanguages" default, else the user's languages), read once.
  static const BundleResources& main();

  // Path of an existing regular file "<name>.<ext>" in `subdir` of the
  // resources, else in the same subdir of the first preferred localisation's
  // .lproj folder; nullopt when neither has it.
  std::optional<std::string> path(const std::string& name, const std::string& ext,
                                  const std::string& subdir = "") const;

  // The localisations the bundle ships: names of its .lproj folders, sorted.
  std::vector<std::string> localizations() const;
  const std::vector<std::string>& preferred_localizations() const { return preferred_; }

  // The text for `key` in `table` (Resources/<loc>.lproj/<table>.json, an
  // object of texts) of the first preferred localisation that has the key;
  // else, for a message built from a fixed lead-in (a key ending in a space
  // or a colon) and a detail, the lead-in's text followed by the detail; the
  // key itself when none applies. Tables are read once and kept.
  std::string localized(const std::string& key, const std::string& table = "Localizable") const;

  const std::string& root() const { return root_; }

 private:
  using Table = std::map<std::string, std::string>;
  const Table& table(const std::string& localization, const std::string& name) const;

  std::string root_;
  std::vector<std::string> preferred_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::unique_ptr<Table>> tables_;
};

// The localisations of `available` that best serve `preferences` (language
// tags, most wanted first): the match for the first preference that has one,
// as a one-element list; empty when no preference matches. Tags are compared
// case-insensitively with "_" read as "-"; Chinese region tags map to their
// script ("zh-TW" -> "zh-Hant", "zh-CN" -> "zh-Hans", "zh-MO" -> "zh-HK" or
// "zh-Hant"); otherwise trailing subtags are dropped until one matches.
std::vector<std::string> preferred_localizations_from(const std::vector<std::string>& available,
                                                      const std::vector<std::string>& preferences);

// The bundle's preferred localisations for these preferences: the match, or
// the development localisation when nothing matches.
std::vector<std::string> bundle_localizations_for(const std::vector<std::string>& available,
                                                  const std::vector<std::string>& preferences);

// Main-bundle shorthands.
std::optional<std::string> resource_path(const std::string& name, const std::string& ext,
                                         const std::string& subdir = "");
std::string localized(const std::string& key, const std::string& table = "Localizable");

}  // namespace tvx::platform
