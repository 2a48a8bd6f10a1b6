/*
 * Keeps the installed lookup behind a mutex; tr() copies it under the lock and calls it
 * afterwards, so a translator may itself call tr().
 */
#include "model/localization.h"

#include <mutex>

namespace tvx::app {
namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}
Translator& current() {
  static Translator t;
  return t;
}

}  // namespace

void set_translator(Translator translator) {
  std::lock_guard<std::mutex> g(lock());
  current() = std::move(translator);
}

std::string tr(std::string_view key) {
  Translator t;
  {
    std::lock_guard<std::mutex> g(lock());
    t = current();
  }
  return t ? t(key) : std::string(key);
}

}  // namespace tvx::app
