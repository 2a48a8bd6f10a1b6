#include "window/window_look.h"

#include <QPainter>
#include <QPainterPath>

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

namespace {

class Mark : public QWidget {
 public:
  Mark(int size, QWidget* parent) : QWidget(parent) { setFixedSize(size, size); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    QPainterPath path;
    path.addRoundedRect(r, r.width() * 0.24, r.height() * 0.24);
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, accent().lighter(125));
    g.setColorAt(1, accent().darker(140));
    p.fillPath(path, g);
    // A paper plane: the mark's one figure.
    QPainterPath plane;
    plane.moveTo(r.width() * 0.22, r.height() * 0.52);
    plane.lineTo(r.width() * 0.78, r.height() * 0.26);
    plane.lineTo(r.width() * 0.56, r.height() * 0.78);
    plane.lineTo(r.width() * 0.47, r.height() * 0.58);
    plane.closeSubpath();
    p.fillPath(plane, Qt::white);
  }
};

}  // namespace

QWidget* brand_mark(int size, QWidget* parent) {
  auto* m = new Mark(size, parent);
  m->setObjectName("brandMark");
  return m;
}

QString emphasis_to_html(const QString& text) {
  QString out;
  bool bold = false;
  int i = 0;
  while (i < text.size()) {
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

QString rgba(const QColor& c, double alpha) {
  return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

}  // namespace tvx::ui::window_look
