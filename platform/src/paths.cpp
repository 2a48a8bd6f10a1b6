/*
 * Works out the user's base directories and normalizes locale names and kernel release strings.
 * The XDG lookups treat an empty or relative variable as unset; data and config then fall back to
 * a path under the home directory, while the runtime directory has no fallback. Home itself comes
 * from HOME first and from the password database second. Preferred languages are gathered by
 * passing each locale through the tag parser, which rejects what it cannot express. Nothing is
 * cached, so each call reads the environment again.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "common/fs.h"

namespace tvx::platform {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, which lets absolute_env look at front() without checking
  // the length.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The size check keeps the root itself: "/home/a//" becomes "/home/a", but "///" becomes "/".
std::string without_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Base directories must be absolute; a relative value is treated as unset.
std::optional<std::string> absolute_env(const char* name) {
  auto v = env(name);
  if (!v || v->front() != '/') return std::nullopt;
  return without_trailing_slashes(std::move(*v));
}

std::optional<std::string> xdg_dir(const char* name, const char* under_home) {
  if (auto v = absolute_env(name)) return v;
  auto home = home_dir();
  if (!home) return std::nullopt;
  // A home of "/" is replaced by nothing before the slash is added, giving "/.config" and not
  // "//.config".
  return (*home == "/" ? std::string() : *home) + "/" + under_home;
}

bool is_alpha(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Plain ASCII on purpose of the tag format: std::tolower would depend on the process's locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<std::string> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit; 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null. The
  // strings in `pw` point into `buf`, so the directory is copied out before `buf` goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir || pw.pw_dir[0] != '/')
    return std::nullopt;
  return without_trailing_slashes(pw.pw_dir);
}

std::optional<std::string> application_support_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<std::string> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

std::string temporary_dir() { return fs::temporary_dir(); }

// Normalizes case and separators part by part: "zh_hant_tw.UTF-8" gives "zh-Hant-TW", and
// "sr_RS@latin" gives "sr-RS". A single part of another shape rejects the whole locale, and so
// does a trailing separator, since "en_" leaves an empty last part.
std::optional<std::string> language_tag_from_locale(std::string_view locale) {
  // language[_territory][.codeset][@modifier]: the codeset and the modifier
  // say nothing about the language.
  locale = locale.substr(0, locale.find('@'));
  locale = locale.substr(0, locale.find('.'));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  std::string tag;
  bool first = true;
  while (true) {
    const std::size_t sep = locale.find_first_of("_-");
    const std::string_view part = locale.substr(0, sep);
    if (first) {
      if (!is_alpha(part) || part.size() < 2 || part.size() > 3) return std::nullopt;
      for (char c : part) tag += lower(c);
    } else if (is_alpha(part) && part.size() == 2) {
      tag += '-';
      for (char c : part) tag += upper(c);
    } else if (is_alpha(part) && part.size() == 4) {  // a script: zh_Hant_TW
      tag += '-';
      tag += upper(part[0]);
      for (char c : part.substr(1)) tag += lower(c);
    } else if (is_digits(part) && part.size() == 3) {  // a UN region: es_419
      tag += '-';
      tag += part;
    } else {
      return std::nullopt;
    }
    first = false;
    if (sep == std::string_view::npos) break;
    locale.remove_prefix(sep + 1);
  }
  return tag;
}

std::vector<std::string> preferred_languages() {
  std::vector<std::string> out;
  auto add = [&](std::string_view locale) {
    auto tag = language_tag_from_locale(locale);
    // The first occurrence of a tag keeps its place, so the list stays in order of preference.
    if (tag && std::find(out.begin(), out.end(), *tag) == out.end()) out.push_back(std::move(*tag));
  };
  if (auto list = env("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The first of these that is set is the locale in effect for messages.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = env(name)) {
      add(*v);
      break;
    }
  }
  return out;
}

// Reads up to three dotted numbers and fills the rest with zeros: "6.8.0-45-generic" gives
// "6.8.0", "6.8-rc1" gives "6.8.0" and an empty string "0.0.0". A number too large for 64 bits
// becomes 0 and ends the parse.
std::string version_triple(std::string_view release) {
  std::uint64_t parts[3] = {0, 0, 0};
  const char* p = release.data();
  const char* end = release.data() + release.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc()) {
      parts[i] = 0;
      break;
    }
    p = next;
    if (i == 2 || p == end || *p != '.') break;
    ++p;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string os_version() {
  utsname u{};
  if (uname(&u) != 0) return version_triple("");
  return version_triple(u.release);
}

}  // namespace tvx::platform
