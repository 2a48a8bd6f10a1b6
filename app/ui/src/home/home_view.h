// The home page: a dark hero card with the connection's emblem, its texts,
// the primary action and the current line; beside it the account summary and
// the first lines of the list. Everything shown comes from the model through
// ConnectionPresentation; everything done is a model action.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <optional>

#include "presentation/connection_presentation.h"

namespace tvx::app {
class AppModel;
}

namespace tvx::ui {

class LinesView;
class LineRegionBadge;
class SignalBars;
class Spinner;

// The tone's glow on the dark surfaces.
QColor glow_color(ConnectionPresentation::Tone tone);
// "连接于 %@" with the local time of day of `since_ms`, hours and minutes.
QString connected_since_text(std::int64_t since_ms);
// The current-line row's latency: "12 ms" measured, "约 %lld ms" estimated.
QString hero_latency_text(std::int64_t latency, bool measured);

// The card's background: a raised-to-base gradient with the tone's glow.
class HeroBackdrop : public QWidget {
 public:
  explicit HeroBackdrop(QWidget* parent = nullptr);
  void set_tone(ConnectionPresentation::Tone tone);
  ConnectionPresentation::Tone tone() const { return tone_; }

  static constexpr double kCornerRadius = 22;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  ConnectionPresentation::Tone tone_ = ConnectionPresentation::Tone::idle;
};

// The capsule of the primary and cancel buttons.
struct TunnelActionStyle {
  struct Fill {
    bool slate;  // else blue
    double opacity;
  };
  static Fill fill(bool enabled, bool quiet, bool pressed);
  static double label_opacity(bool enabled) { return enabled ? 1.0 : 0.75; }
  // Border width: 2 in the hero blue with keyboard focus, else 1 in faint white.
  static double border_width(bool focused) { return focused ? 2 : 1; }
};

class TunnelActionButton : public QPushButton {
 public:
  TunnelActionButton(const QString& text, bool quiet, QWidget* parent = nullptr);
  bool quiet() const { return quiet_; }
  void set_quiet(bool quiet);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool quiet_;
};

// The large round emblem; clicking it performs the primary action when the
// state allows. Hidden from assistive tools: the primary button says the same.
class ConnectionEmblem : public QAbstractButton {
 public:
  ConnectionEmblem(std::shared_ptr<app::AppModel> model, QWidget* parent = nullptr);
  void show_state(const ConnectionPresentation& state);

  bool actionable() const { return actionable_; }
  bool hovered() const { return hovered_; }
  bool lifted() const { return actionable_ && hovered_; }
  // The centre: "spinner", or the symbol's name.
  std::string centre() const;
  // 0.96 pressed, 1.03 lifted, else 1.
  double scale() const;

  static constexpr int kSize = 148;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint& pos) const override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  std::shared_ptr<app::AppModel> model_;
  ConnectionPresentation::Tone tone_ = ConnectionPresentation::Tone::idle;
  std::string symbol_;
  bool actionable_ = false;
  bool hovered_ = false;
  Spinner* spinner_ = nullptr;
};

class HomeView : public QWidget {
 public:
  // `account_summary` is the compact account summary placed at the top of
  // the right column (owned by the view from then on); none leaves it out.
  HomeView(std::shared_ptr<app::AppModel> model, QWidget* account_summary = nullptr, QWidget* parent = nullptr);

  void refresh();

  HeroBackdrop* hero() const { return hero_; }
  ConnectionEmblem* emblem() const { return emblem_; }
  QLabel* title_label() const { return title_; }
  QLabel* detail_label() const { return detail_; }
  QLabel* connected_since_label() const { return since_; }
  // Shown under a detail that sends the user to the network-privilege help.
  QPushButton* help_link() const { return help_link_; }
  TunnelActionButton* primary_button() const { return primary_; }
  TunnelActionButton* cancel_button() const { return cancel_; }
  QAbstractButton* current_line_button() const { return current_line_; }
  LinesView* lines() const { return lines_; }

 private:
  void refresh_current_line();

  std::shared_ptr<app::AppModel> model_;
  std::shared_ptr<void> observation_;
  HeroBackdrop* hero_;
  ConnectionEmblem* emblem_;
  QLabel* title_;
  QLabel* detail_;
  QLabel* since_;
  QPushButton* help_link_;
  TunnelActionButton* primary_;
  TunnelActionButton* cancel_;
  QAbstractButton* current_line_;
  LineRegionBadge* line_badge_;
  QLabel* line_name_;
  QWidget* line_figures_;
  SignalBars* line_bars_;
  QLabel* line_latency_;
  LinesView* lines_;
};

}  // namespace tvx::ui
