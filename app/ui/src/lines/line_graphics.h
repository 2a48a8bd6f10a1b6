// The two small graphics of a line: its region's picture and its quality
// bars. The home page's current-line button reuses both.
#pragma once

#include <QColor>
#include <QLabel>
#include <QPixmap>
#include <QWidget>

#include <optional>
#include <string>

#include "lines/speed_line.h"

namespace tvx::ui {

class SignalBars : public QWidget {
 public:
  enum class Tint { success, accent, warning };

  explicit SignalBars(const std::string& quality, QWidget* parent = nullptr);

  // "优秀" 3, "良好" 2, any other non-empty text 1, empty 0.
  static int level_of(const std::string& quality);
  static Tint tint_of(const std::string& quality);

  int level() const { return level_; }
  Tint tint() const { return tint_; }
  QColor level_color() const;
  // The colour of the bars above the level.
  QColor faint_color() const;
  void set_quality(const std::string& quality);
  // On a dark surface (the home page's card) the bars take the dark
  // appearance's colours, so they read there as they do on a light list.
  void set_on_dark(bool on);
  bool on_dark() const { return on_dark_; }

  static constexpr double kBarWidth = 3;
  static constexpr double kSpacing = 1.5;
  static constexpr double kFaintOpacity = 0.28;
  // Bar i (1-based) is 3i + 3 high.
  static constexpr double bar_height(int i) { return 3.0 * i + 3.0; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int level_ = 0;
  Tint tint_ = Tint::warning;
  bool on_dark_ = false;
};

// A region's picture in a faint tinted tile; no region stands for the
// automatic line choice.
// Whether `flag` (two regional-indicator letters) comes out of `font` and its
// fallbacks as one drawn flag: not as boxes, not as two letters.
bool flag_drawable(const QString& flag, const QFont& font);

class LineRegionBadge : public QWidget {
 public:
  enum class Content { image, flag, symbol };

  LineRegionBadge(std::optional<app::LineRegion> region, QColor tint, QWidget* parent = nullptr);
  void set_region(std::optional<app::LineRegion> region);

  Content content() const { return content_; }
  // The image name, the flag emoji or the symbol name.
  const std::string& content_name() const { return content_name_; }
  QColor tint() const { return tint_; }

  static constexpr int kWidth = 36;
  static constexpr int kHeight = 30;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor tint_;
  QLabel* inner_;
  // Drawn by the badge itself, in its own colours also on a disabled row.
  QPixmap image_;
  Content content_ = Content::symbol;
  std::string content_name_;
};

}  // namespace tvx::ui
