/*
 * Turns the gathered facts about app and system into the object the core is created from, filling
 * in a fallback where one is missing. Nothing here asks the system, except for the temporary
 * directory when none was given.
 */
#include "client/client_configuration.h"

#include "common/fs.h"

namespace tvx::app {
namespace {

// Joins without doubling or leaving a separator at the end of the base.
std::string join(std::string base, const std::string& name) {
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Only a bare "/" still ends in a separator here: "/a//" has become "/a" and gets one back.
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base + name;
}

}  // namespace

std::string resolve_data_dir(const ClientEnvironment& env, const std::optional<std::string>& explicit_dir) {
  // Being set is what counts, so even an empty text is returned.
  if (explicit_dir) return *explicit_dir;
  if (env.application_support_dir && !env.application_support_dir->empty()) {
    return join(*env.application_support_dir, kDataDirName);
  }
  return join(env.temporary_dir.empty() ? fs::temporary_dir() : env.temporary_dir, kDataDirName);
}

json::Value client_configuration(const ClientEnvironment& env, const std::optional<std::string>& explicit_dir) {
  json::Value cfg = json::Value::object();
  cfg["data_dir"] = resolve_data_dir(env, explicit_dir);
  cfg["app_version"] = env.short_version ? *env.short_version : std::string("1.0.0");
  cfg["os_version"] = env.os_version;
  cfg["language"] = env.preferred_languages.empty() ? std::string("zh-Hans") : env.preferred_languages.front();
  return cfg;
}

}  // namespace tvx::app
