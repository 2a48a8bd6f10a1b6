/*
 * Reads, writes and applies the interface language chosen for this app. The offered codes come
 * from one fixed list, which also bounds the answer of a lookup, so a stored language outside it
 * is matched to one of them or gives "". Writing only touches the defaults; the running process
 * keeps its texts until relaunch_app() starts a second instance and ends this one.
 */
#include "language/app_language.h"

#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/bundle_resources.h"

extern char** environ;

namespace tvx::ui {

const std::vector<AppLanguage>& app_languages() {
  static const std::vector<AppLanguage> list = {
      {"zh-Hans", "简体中文"},
      {"en", "English"},
      {"zh-Hant", "繁體中文"},
      {"zh-HK", "繁體中文（香港）"},
  };
  return list;
}

std::string preferred_app_language(const std::optional<platform::UserDefaults>& defaults,
                                   const std::string& bundle_identifier) {
  if (bundle_identifier.empty() || !defaults) return "";
  auto domain = defaults->persistent_domain();
  if (!domain) return "";
  auto it = domain->find("AppleLanguages");
  if (it == domain->end() || !it->is_array() || it->empty()) return "";
  std::vector<std::string> prefs;
  for (const auto& e : *it) {
    // One entry that is not a text voids the whole array: ["en", 3] gives "", not "en".
    if (!e.is_string()) return "";
    prefs.push_back(e.get<std::string>());
  }
  std::vector<std::string> codes;
  for (const auto& l : app_languages()) codes.emplace_back(l.code);
  auto best = platform::preferred_localizations_from(codes, prefs);
  return best.empty() ? "" : best.front();
}

void set_preferred_app_language(const std::optional<platform::UserDefaults>& defaults, const std::string& choice) {
  if (!defaults) return;
  // A failed write leaves the old choice; the picker has no place to say so.
  if (choice.empty()) (void)defaults->remove("AppleLanguages");
  else (void)defaults->set("AppleLanguages", json::Value::array({choice}));
}

void relaunch_app() {
  static const char kSelf[] = "/proc/self/exe";
  std::string name = QCoreApplication::applicationFilePath().toStdString();
  // The name only fills argv[0]; what gets executed is kSelf, so an empty path still starts the
  // right program.
  if (name.empty()) name = kSelf;
  char* argv[] = {name.data(), nullptr};
  pid_t pid = 0;
  // The new instance outlives this one; its exit status is nobody's business.
  (void)posix_spawn(&pid, kSelf, nullptr, nullptr, argv, environ);
  // Queued, so the quit runs after the caller, such as a click handler, has returned to the event
  // loop.
  if (auto* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

}  // namespace tvx::ui
