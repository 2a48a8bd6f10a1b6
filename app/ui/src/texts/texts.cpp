/*
 * Answers text lookups from one process-wide resource set and writes numbers and times by locale.
 * Lookups go through resources(), which loads an atomic pointer on each call and falls back to an
 * empty set while it is null, so a later set_resources() applies to the lookups that follow.
 */
#include "texts/texts.h"

#include <QLocale>

#include <atomic>

namespace tvx::ui {
namespace {

const platform::BundleResources& empty_resources() {
  static const platform::BundleResources r("", {platform::kDevelopmentLocalization});
  return r;
}

std::atomic<const platform::BundleResources*> current{nullptr};

}  // namespace

const platform::BundleResources& resources() {
  const auto* r = current.load();
  return r ? *r : empty_resources();
}

void set_resources(const platform::BundleResources& r) { current.store(&r); }

QLocale display_locale() {
  QLocale user;
  if (user.language() != QLocale::C) return user;
  const auto& preferred = resources().preferred_localizations();
  const std::string loc = preferred.empty() ? std::string(platform::kDevelopmentLocalization) : preferred.front();
  // QLocale is given the underscore form: "zh-Hans" becomes "zh_Hans".
  return QLocale(QString::fromStdString(loc).replace(QLatin1Char('-'), QLatin1Char('_')));
}

QString short_time_text(const QTime& time, const QLocale& locale) {
  const QString format = locale.timeFormat(QLocale::ShortFormat);
  QString out;
  bool quoted = false;
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    // Quoted text is literal, so a "b" inside quotes is copied as it stands; a doubled quote
    // toggles twice and changes nothing.
    if (c == QLatin1Char('\'')) quoted = !quoted;
    if (!quoted && (c == QLatin1Char('B') || c == QLatin1Char('b'))) {
      // A run of the day-period letter ("B", "BBBB") is one marker.
      while (i + 1 < format.size() && format[i + 1] == c) ++i;
      // The marker also turns "h" into the 12-hour clock: "Bh:mm" becomes "APh:mm", and 13:31 is
      // written as 1:31 with the locale's PM text.
      out += QStringLiteral("AP");
      continue;
    }
    out += c;
  }
  return locale.toString(time, out);
}

QString localize(const std::string& key, const std::string& table) { return qs(resources().localized(key, table)); }

QString localize_format(const std::string& key, const QString& arg, const std::string& table) {
  QString f = localize(key, table);
  return f.replace(QStringLiteral("%@"), arg);
}

QString localize_format(const std::string& key, long long arg, const std::string& table) {
  QString f = localize(key, table);
  return f.replace(QStringLiteral("%lld"), display_locale().toString(arg));
}

}  // namespace tvx::ui
