#include "texts/toolkit_texts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace tvx::ui {

std::string toolkit_translation_name(const std::string& localization) {
  if (localization == "zh-Hans") return "qtbase_zh_CN";
  // The toolkit ships one Traditional Chinese translation, Taiwan's.
  if (localization == "zh-Hant" || localization == "zh-HK") return "qtbase_zh_TW";
  return "";
}

bool install_toolkit_translation(const std::string& localization) {
  const std::string name = toolkit_translation_name(localization);
  if (name.empty()) return true;
  // Lives as long as the application that uses it.
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(QString::fromStdString(name), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  QCoreApplication::installTranslator(translator);
  return true;
}

}  // namespace tvx::ui
