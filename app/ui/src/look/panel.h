// The rounded card that groups content on a page: 16 points of padding, a
// surface fill and a hairline border that takes no clicks.
#pragma once

#include <QVBoxLayout>
#include <QWidget>

namespace tvx::ui {

class Panel : public QWidget {
 public:
  explicit Panel(QWidget* parent = nullptr);
  // Where the panel's content goes.
  QVBoxLayout* content() const { return content_; }

  static constexpr double kCornerRadius = 14;
  static constexpr int kPadding = 16;
  static constexpr double kBorderOpacity = 0.55;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QVBoxLayout* content_;
};

}  // namespace tvx::ui
