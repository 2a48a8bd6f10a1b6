// The interface's texts: keys are the Simplified Chinese texts themselves,
// looked up in the bundle's tables when drawn.
#pragma once

#include <QLocale>
#include <QString>
#include <QTime>

#include <string>

#include "platform/bundle_resources.h"

namespace tvx::ui {

// The resources every view reads (tables, images, documents). Until the app
// installs the main bundle's, an empty set answers every key with itself.
const platform::BundleResources& resources();
// Installs `r` for the rest of the process (or until the next call); `r` must
// outlive its use.
void set_resources(const platform::BundleResources& r);

// The default table's text for `key`; the plans and payment views pass
// "Corvane".
QString localize(const std::string& key, const std::string& table = "Localizable");

// `format` (a key with one "%@" or "%lld") with its argument.
QString localize_format(const std::string& key, const QString& arg, const std::string& table = "Localizable");
QString localize_format(const std::string& key, long long arg, const std::string& table = "Localizable");

// The same under the short names; inside QObject classes, whose own tr()
// hides these, use localize().
inline QString tr(const std::string& key, const std::string& table = "Localizable") { return localize(key, table); }
inline QString tr_format(const std::string& key, const QString& arg, const std::string& table = "Localizable") {
  return localize_format(key, arg, table);
}
inline QString tr_format(const std::string& key, long long arg, const std::string& table = "Localizable") {
  return localize_format(key, arg, table);
}

// The locale dates and numbers are written in: the user's, or, where the
// user has none (the "C" locale), that of the app's localisation.
QLocale display_locale();

// The locale's short time of day (hours and minutes). Some locales' formats
// name a period of the day by a pattern letter the toolkit does not know and
// would print as it is ("B13:31"); it is read as the AM/PM marker they mean.
QString short_time_text(const QTime& time, const QLocale& locale = display_locale());

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace tvx::ui
