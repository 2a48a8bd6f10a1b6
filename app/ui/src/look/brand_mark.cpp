/*
 * Finds the mark's picture, keeps it for the process and paints it clipped to a rounded square.
 * The size-only constructor takes the shared picture, while the other lets a caller pass its own
 * or none. paintEvent then picks the picture or the drawn plane by whether the widget holds one.
 */
#include "look/brand_mark.h"

#include <QPainter>
#include <QPainterPath>

#include "look/palette.h"
#include "texts/texts.h"

namespace tvx::ui {

std::optional<QImage> load_brand_mark_image(const platform::BundleResources& bundle) {
  auto path = bundle.path("TolvexMark", "png");
  if (!path) return std::nullopt;
  QImage img(qs(*path));
  if (img.isNull()) return std::nullopt;
  return img;
}

const std::optional<QImage>& brand_mark_image() {
  // A failed load is kept as well, so an image that turns up later is not picked up.
  static const std::optional<QImage> image = load_brand_mark_image(resources());
  return image;
}

BrandMark::BrandMark(int size, QWidget* parent) : BrandMark(size, brand_mark_image(), parent) {}

BrandMark::BrandMark(int size, std::optional<QImage> image, QWidget* parent)
    : QWidget(parent), size_(size), image_(std::move(image)) {
  setFixedSize(size, size);
  // Decoration only: nothing for assistive tools to read.
  setAccessibleName(QString());
  setFocusPolicy(Qt::NoFocus);
}

void BrandMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QRectF r(0, 0, size_, size_);
  QPainterPath clip;
  clip.addRoundedRect(r, corner_radius(), corner_radius());
  // Set before either branch draws, so the corners are cut from both.
  p.setClipPath(clip);
  if (image_) {
    // The whole image is stretched to the square, so one with unequal sides is distorted.
    p.drawImage(r, *image_);
    return;
  }
  // Fallback: a paper plane, about the height of a title line, centred.
  double s = std::min<double>(size_, 22.0);
  // Half of what is left over on each side: a side of 64 gives s = 22 and an offset of 21, a side
  // of 16 gives s = 16 and 0.
  QPointF o((size_ - s) / 2.0, (size_ - s) / 2.0);
  QPainterPath plane;
  plane.moveTo(o + QPointF(s * 0.95, s * 0.05));
  plane.lineTo(o + QPointF(s * 0.05, s * 0.45));
  plane.lineTo(o + QPointF(s * 0.42, s * 0.58));
  plane.lineTo(o + QPointF(s * 0.55, s * 0.95));
  plane.closeSubpath();
  p.fillPath(plane, palette::hero_blue());
}

}  // namespace tvx::ui
