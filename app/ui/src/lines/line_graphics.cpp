/*
 * Draws a line's quality as three rising bars and its region as an image, flag or symbol on a
 * tinted tile. The quality text is reduced once to a level and a tint, which painting turns into
 * colours each time. For the badge, set_region picks the content: an image is painted by the badge
 * itself, while a flag or symbol goes into the child label. Both widgets let mouse events through
 * to what lies beneath.
 */
#include "lines/line_graphics.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPainter>
#include <QGlyphRun>
#include <QGlyphRun>
#include <QPainterPath>
#include <QTextLayout>
#include <QTextLayout>

#include "look/fonts.h"
#include "look/palette.h"
#include "look/symbols.h"
#include "look/text_label.h"
#include "texts/texts.h"

namespace tvx::ui {

SignalBars::SignalBars(const std::string& quality, QWidget* parent) : QWidget(parent) {
  // The 0.5 rounds the width to the nearest pixel before the cast: 9 + 3 + 0.5 = 12.5 becomes 12.
  setFixedSize(static_cast<int>(3 * kBarWidth + 2 * kSpacing + 0.5), static_cast<int>(bar_height(3)));
  setAttribute(Qt::WA_TransparentForMouseEvents);
  set_quality(quality);
}

int SignalBars::level_of(const std::string& quality) {
  if (quality == "优秀") return 3;
  if (quality == "良好") return 2;
  return quality.empty() ? 0 : 1;
}

// Empty text also gets warning, but its level is 0, so no bar is painted in that tint.
SignalBars::Tint SignalBars::tint_of(const std::string& quality) {
  if (quality == "优秀") return Tint::success;
  if (quality == "良好") return Tint::accent;
  return Tint::warning;
}

QColor SignalBars::level_color() const {
  const Appearance a = on_dark_ ? Appearance::dark : current_appearance();
  switch (tint_) {
    case Tint::success: return palette::success(a);
    case Tint::accent: return palette::accent(a);
    case Tint::warning: return palette::warning(a);
  }
  return palette::warning(a);
}

QColor SignalBars::faint_color() const {
  // The secondary text of the surface the bars sit on.
  QColor faint = on_dark_ ? palette::hero_muted_text() : palette::secondary_text();
  // Scales the alpha the colour already has: a half-transparent text colour ends at 0.5 * 0.28 =
  // 0.14.
  faint.setAlphaF(faint.alphaF() * kFaintOpacity);
  return faint;
}

void SignalBars::set_on_dark(bool on) {
  on_dark_ = on;
  update();
}

void SignalBars::set_quality(const std::string& quality) {
  level_ = level_of(quality);
  tint_ = tint_of(quality);
  update();
}

void SignalBars::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor faint = faint_color();
  for (int i = 1; i <= 3; ++i) {
    const double h = bar_height(i);
    // Widget y grows downwards, so subtracting the height stands each bar on the bottom edge: bar
    // 2 is 9 high and starts at x 4.5, y 3.
    QRectF bar((i - 1) * (kBarWidth + kSpacing), height() - h, kBarWidth, h);
    QPainterPath path;
    path.addRoundedRect(bar, 1, 1);
    p.fillPath(path, i <= level_ ? level_color() : faint);
  }
}

LineRegionBadge::LineRegionBadge(std::optional<app::LineRegion> region, QColor tint, QWidget* parent)
    : QWidget(parent), tint_(tint), inner_(new TextLabel(this)) {
  setFixedSize(kWidth, kHeight);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(inner_, 0, Qt::AlignCenter);
  inner_->setAlignment(Qt::AlignCenter);
  set_region(std::move(region));
}

// Lays the text out as one line and inspects its glyphs: a single non-zero glyph means the letters
// merged into one flag.
bool flag_drawable(const QString& flag, const QFont& font) {
  if (flag.isEmpty()) return false;
  QTextLayout layout(flag, font);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  if (!line.isValid()) return false;
  line.setLineWidth(10000);
  layout.endLayout();
  int glyphs = 0;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (quint32 index : run.glyphIndexes()) {
      if (index == 0) return false;  // a box: no font has the letter
      ++glyphs;
    }
  }
  // Two regional-indicator letters drawn apart are no flag either.
  return glyphs == 1;
}

namespace {

// The bundle image fitted into 30 x 22, rounded and outlined.
QPixmap region_image(const std::string& name) {
  auto path = resources().path(name, "png");
  QPixmap source;
  if (!path || !source.load(QString::fromStdString(*path))) return {};
  // Keeps the proportions, so one side may fall short: a 300 x 200 source becomes 30 x 20.
  QPixmap fitted = source.scaled(30, 22, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPixmap out(fitted.size());
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  QRectF r(QPointF(0, 0), QSizeF(fitted.size()));
  clip.addRoundedRect(r, 4, 4);
  p.setClipPath(clip);
  p.drawPixmap(0, 0, fitted);
  QColor edge = palette::separator();
  edge.setAlphaF(edge.alphaF() * 0.65);
  p.setPen(QPen(edge, 0.5));
  // A 0.5 pen reaches 0.25 to each side of its path, so this inset keeps the whole stroke inside
  // the clip.
  p.drawRoundedRect(r.adjusted(0.25, 0.25, -0.25, -0.25), 4, 4);
  return out;
}

}  // namespace

void LineRegionBadge::set_region(std::optional<app::LineRegion> region) {
  using Kind = app::LineRegion::Mark::Kind;
  // Drops what the previous region left, since each branch below sets only its own content; a null
  // image_ also stops paintEvent from drawing an old picture.
  inner_->clear();
  inner_->setProperty("symbol", QVariant());
  image_ = QPixmap();
  const QPixmap image =
      region && region->mark.kind == Kind::image ? region_image(region->mark.text) : QPixmap();
  const QFont flag_font = fonts::system(22);
  if (!image.isNull()) {
    content_ = Content::image;
    content_name_ = region->mark.text;
    image_ = image;
  } else if (region && region->mark.kind == Kind::flag &&
             flag_drawable(QString::fromStdString(region->mark.text), flag_font)) {
    content_ = Content::flag;
    content_name_ = region->mark.text;
    inner_->setFont(flag_font);
    inner_->setText(QString::fromStdString(content_name_));
  } else {
    // A missing image or a flag no font draws: the globe, never an empty
    // tile or two boxes.
    content_ = Content::symbol;
    content_name_ = region ? "globe" : "point.3.connected.trianglepath.dotted";
    set_symbol(inner_, content_name_, 15, tint_);
  }
  update();
}

void LineRegionBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = tint_;
  fill.setAlphaF(0.1);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 8, 8);
  p.fillPath(path, fill);
  if (!image_.isNull()) {
    // Device pixels become logical ones before centring: a 30 x 20 image at ratio 1 lands at (3,
    // 5) in the 36 x 30 tile.
    const QSizeF size = QSizeF(image_.size()) / image_.devicePixelRatio();
    p.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), image_);
  }
}

}  // namespace tvx::ui
