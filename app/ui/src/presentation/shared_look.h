// The shared look (palette, type styles, page heading, hover highlight) as
// these views use it. Until the look library is part of the build, a small
// stand-in with the same names and values serves.
#pragma once

#if __has_include("look/palette.h") && __has_include("look/fonts.h") && __has_include("look/page_heading.h") && \
    __has_include("look/hover_highlight.h")

#include "look/fonts.h"
#include "look/hover_highlight.h"
#include "look/page_heading.h"
#include "look/palette.h"

#else

#include <QColor>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>

#include "texts/texts.h"

namespace tvx::ui {

namespace palette {
namespace detail {
// Without an application object a default-constructed palette stands in, so asking for a colour
// does not need a running QGuiApplication.
inline QPalette app() { return QGuiApplication::instance() ? QGuiApplication::palette() : QPalette(); }
// Splits 0xRRGGBB into opaque channels: 0x135FC7 gives red 0x13 = 19, green 0x5F = 95 and blue
// 0xC7 = 199. Bits above the lowest 24 are ignored.
inline QColor rgb(std::uint32_t v) { return QColor::fromRgb((v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff, 255); }
inline bool dark() {
  const QColor w = app().color(QPalette::Active, QPalette::Window);
  return w.isValid() && w.lightnessF() < 0.5;
}
// Chosen anew at each call; a colour already stored in a widget's palette or style sheet stays as
// it was until set again.
inline QColor pick(std::uint32_t light, std::uint32_t dark_value) { return rgb(dark() ? dark_value : light); }
}  // namespace detail

inline QColor window() { return detail::app().color(QPalette::Window); }
inline QColor surface() { return detail::app().color(QPalette::Base); }
inline QColor separator() { return detail::app().color(QPalette::Mid); }
inline QColor text() { return detail::app().color(QPalette::WindowText); }
inline QColor secondary_text() { return detail::app().color(QPalette::PlaceholderText); }
inline QColor accent() { return detail::pick(0x135FC7, 0x79B6FF); }
inline QColor success() { return detail::pick(0x006A56, 0x83DFC5); }
inline QColor warning() { return detail::pick(0x825100, 0xF5C786); }
inline QColor danger() { return detail::pick(0xA9362E, 0xFF9E94); }
// From here on each colour is one fixed value, the same in a light and a dark theme, unlike the
// pairs above that go through pick().
inline QColor hero_base() { return detail::rgb(0x101D34); }
inline QColor hero_raised() { return detail::rgb(0x24476C); }
inline QColor hero_text() { return detail::rgb(0xEDF5FF); }
inline QColor hero_muted_text() { return detail::rgb(0xBCCDE4); }
inline QColor hero_blue() { return detail::rgb(0x91C7FF); }
inline QColor hero_green() { return detail::rgb(0x83DFC5); }
inline QColor hero_amber() { return detail::rgb(0xFFD097); }
inline QColor hero_red() { return detail::rgb(0xFFAB9F); }
inline QColor action_blue() { return detail::rgb(0x1D66CA); }
inline QColor action_slate() { return detail::rgb(0x364D6B); }
}  // namespace palette

namespace fonts {
inline QFont system(double point_size, QFont::Weight weight = QFont::Normal) {
  QFont f = QGuiApplication::font();
  f.setPointSizeF(point_size);
  f.setWeight(weight);
  return f;
}
inline QFont title2() { return system(17); }
inline QFont headline() { return system(13, QFont::DemiBold); }
inline QFont callout() { return system(12); }
inline QFont caption() { return system(10); }
}  // namespace fonts

class PageHeading : public QWidget {
 public:
  // Both texts go through ui::tr here, so callers pass text keys. An empty but present detail
  // still gets a label.
  PageHeading(const std::string& title, std::optional<std::string> detail, QWidget* parent = nullptr)
      : QWidget(parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(5);
    title_ = label(ui::tr(title), fonts::system(27, QFont::DemiBold), palette::text());
    title_->setAccessibleDescription(QStringLiteral("header"));
    col->addWidget(title_, 0, Qt::AlignLeft);
    if (detail) {
      detail_ = label(ui::tr(*detail), fonts::callout(), palette::secondary_text());
      detail_->setWordWrap(true);
      col->addWidget(detail_, 0, Qt::AlignLeft);
    }
  }
  QLabel* title_label() const { return title_; }
  // Null when the heading was made without a detail; check before use.
  QLabel* detail_label() const { return detail_; }

 private:
  QLabel* label(const QString& text, const QFont& font, const QColor& color) {
    auto* l = new QLabel(text, this);
    l->setFont(font);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    return l;
  }
  QLabel* title_;
  QLabel* detail_ = nullptr;
};

// Paints a rounded wash behind a widget's content while the pointer is over it. As an event filter
// it tracks enter and leave, and draws during the target's paint event before the target does.
// Being a child of the target, it is destroyed along with it.
class HoverHighlight : public QObject {
 public:
  HoverHighlight(QWidget* target, QColor color, double radius)
      : QObject(target), target_(target), color_(color), radius_(radius) {
    // Without this attribute Qt sends the target no HoverEnter and HoverLeave events. The target
    // is used unchecked here, so it must not be null.
    target->setAttribute(Qt::WA_Hover, true);
    target->installEventFilter(this);
  }
  bool hovered() const { return hovered_; }
  // Fully on or off, with no fading. A disabled target gives 0 even while hovered_ is true.
  double opacity() const { return hovered_ && target_ && target_->isEnabled() ? 1.0 : 0.0; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != target_) return false;
    switch (event->type()) {
      case QEvent::Enter:
      case QEvent::HoverEnter:
        hovered_ = true;
        target_->update();
        break;
      case QEvent::Leave:
      case QEvent::HoverLeave:
      // A widget hidden under the pointer counts as left, so it does not come back highlighted
      // when shown again.
      case QEvent::Hide:
        hovered_ = false;
        target_->update();
        break;
      case QEvent::Paint:
        if (opacity() > 0) {
          // The painter lives only inside this block: it has to be finished before the target's
          // own paintEvent opens another on the same widget.
          QPainter p(target_);
          p.setRenderHint(QPainter::Antialiasing);
          QPainterPath shape;
          shape.addRoundedRect(QRectF(target_->rect()), radius_, radius_);
          p.fillPath(shape, color_);
        }
        break;
      default:
        break;
    }
    // Returning false passes each event on to the target; for Paint this puts its content on top
    // of the wash.
    return false;
  }

 private:
  QPointer<QWidget> target_;
  QColor color_;
  double radius_;
  bool hovered_ = false;
};

}  // namespace tvx::ui

#endif
