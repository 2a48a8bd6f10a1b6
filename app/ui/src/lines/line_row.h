// One selectable row per line: a click selects it, a double click starts
// acceleration with it. Rows read the model and change nothing themselves.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QLabel>

#include <memory>
#include <optional>
#include <string>

#include "lines/line_graphics.h"
#include "lines/speed_line.h"

namespace tvx::app {
class AppModel;
}

namespace tvx::ui {

// "12 ms" when measured, the localised "约 %lld ms" otherwise; nullopt
// without a latency.
std::optional<QString> latency_text(const app::SpeedLine& line);
std::optional<QString> latency_accessible_text(const app::SpeedLine& line);

// How a row's button is drawn for its state.
struct LineRowStyle {
  struct Border {
    bool accent;  // else the separator colour
    double opacity;
    double width;
  };
  static double fill_opacity(bool selected, bool pressed, bool hovered, bool enabled);
  static Border border(bool focused, bool selected);

  static constexpr double kCornerRadius = 12;
};

class LineRow : public QAbstractButton {
 public:
  LineRow(std::shared_ptr<app::AppModel> model, app::SpeedLine line, bool selected, QWidget* parent = nullptr);

  const app::SpeedLine& line() const { return line_; }
  bool selected() const { return selected_; }
  void set_selected(bool selected);
  bool hovered() const { return hovered_; }
  // Re-reads what the row takes from the model (its enabled state).
  void refresh();

  // Switches to the home section and connects with this line, unless the
  // connection state forbids a line change. Busy is left to the model.
  void start_with_line();

  double fill_opacity() const;
  LineRowStyle::Border border() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  bool event(QEvent*) override;
  void nextCheckState() override {}

 private:
  std::shared_ptr<app::AppModel> model_;
  app::SpeedLine line_;
  bool selected_ = false;
  bool hovered_ = false;
  // The first click of a pair landed on the enabled row; its selection may
  // have disabled the row (busy) before the second click arrives.
  bool pair_started_ = false;
  QLabel* mark_;
};

// Shown instead of rows while the list loads or when no row is left.
class EmptyLines : public QWidget {
 public:
  explicit EmptyLines(std::shared_ptr<app::AppModel> model, QWidget* parent = nullptr);
  void refresh();

  QLabel* icon() const { return icon_; }
  QLabel* title() const { return title_; }
  QLabel* detail() const { return detail_; }

 private:
  std::shared_ptr<app::AppModel> model_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* detail_;
};

}  // namespace tvx::ui
