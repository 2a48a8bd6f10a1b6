// The product mark: the bundle's "TolvexMark" image, or a drawn paper plane
// in hero blue when the image is missing, in a square with rounded corners.
#pragma once

#include <QImage>
#include <QWidget>

#include <optional>

#include "platform/bundle_resources.h"

namespace tvx::ui {

// The image from `bundle`, or nullopt when it is missing or unreadable.
std::optional<QImage> load_brand_mark_image(const platform::BundleResources& bundle);
// The process's mark image: loaded from resources() on first use, never again.
const std::optional<QImage>& brand_mark_image();

class BrandMark : public QWidget {
 public:
  // `image` defaults to the process's mark image.
  explicit BrandMark(int size, QWidget* parent = nullptr);
  BrandMark(int size, std::optional<QImage> image, QWidget* parent = nullptr);

  int side() const { return size_; }
  bool shows_image() const { return image_.has_value(); }
  // Corner radius of the clip: 0.24 of the side.
  double corner_radius() const { return size_ * 0.24; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int size_;
  std::optional<QImage> image_;
};

}  // namespace tvx::ui
