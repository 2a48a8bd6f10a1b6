// Where the user's files live (XDG base directories) and what the running
// system is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvx::platform {

// The user's application-support directory ($XDG_DATA_HOME, else
// ~/.local/share); nullopt when neither can be found.
std::optional<std::string> application_support_dir();
// $XDG_CONFIG_HOME, else ~/.config; nullopt when neither can be found.
std::optional<std::string> config_dir();
// $XDG_RUNTIME_DIR; nullopt when unset.
std::optional<std::string> runtime_dir();
// The temporary directory ($TMPDIR, else /tmp), without a trailing separator.
std::string temporary_dir();
// The user's preferred languages as BCP 47 tags, most preferred first
// ($LANGUAGE, then LC_ALL / LC_MESSAGES / LANG); empty when none is set.
std::vector<std::string> preferred_languages();
// The running system's version as major.minor.patch: the kernel release
// ("6.1.0-18-amd64" gives "6.1.0"), which every Linux system has, where a
// distribution's own version may be missing or not a number at all.
std::string os_version();

// The user's home ($HOME, else the password database); nullopt when neither
// gives an absolute path.
std::optional<std::string> home_dir();

// A POSIX locale name ("zh_CN.UTF-8", "en_US@euro") as a BCP 47 tag ("zh-CN",
// "en-US"); nullopt for "C", "POSIX" and names that are not a language.
std::optional<std::string> language_tag_from_locale(std::string_view locale);

// The leading numbers of a release text as major.minor.patch, zeros filled
// in ("12" gives "12.0.0"); "0.0.0" when it starts with no number.
std::string version_triple(std::string_view release);

}  // namespace tvx::platform
