/*
 * Turns connection tones into palette colours and builds the small strings that labels and style
 * sheets need.
 */
#include "window/window_look.h"

#include "look/brand_mark.h"

namespace tvx::ui::window_look {

QColor tone_color(ConnectionPresentation::Tone tone) {
  switch (tone) {
    case ConnectionPresentation::Tone::idle: return secondary_text();
    case ConnectionPresentation::Tone::working: return accent();
    case ConnectionPresentation::Tone::connected: return success();
    case ConnectionPresentation::Tone::attention: return warning();
    case ConnectionPresentation::Tone::failure: return danger();
  }
  return secondary_text();
}

QWidget* brand_mark(int size, QWidget* parent) {
  auto* m = new BrandMark(size, parent);
  m->setObjectName("brandMark");
  return m;
}

// Walks the text once, switching bold at each "**" and escaping the rest: "a **b** < c" gives "a
// <b>b</b> &lt; c".
QString emphasis_to_html(const QString& text) {
  QString out;
  bool bold = false;
  int i = 0;
  while (i < text.size()) {
    // An opening mark counts only if another follows, so "2 ** 3" keeps its asterisks and no tag
    // is left open.
    if (text.mid(i, 2) == QLatin1String("**") && (bold || text.indexOf(QLatin1String("**"), i + 2) >= 0)) {
      out += bold ? QLatin1String("</b>") : QLatin1String("<b>");
      bold = !bold;
      i += 2;
      continue;
    }
    out += QString(text[i]).toHtmlEscaped();
    ++i;
  }
  return out;
}

// Red at 0.1 gives "rgba(255,0,0,0.1)".
QString rgba(const QColor& c, double alpha) {
  return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

}  // namespace tvx::ui::window_look
