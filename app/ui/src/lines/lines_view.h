// The service's lines with search and reload. The full form is the lines
// page; the compact form is the home page's short list of three with a link
// to the page.
#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lines/line_row.h"

namespace tvx::app {
class AppModel;
}

namespace tvx::ui {

class LinesView : public QWidget {
 public:
  LinesView(std::shared_ptr<app::AppModel> model, bool compact, QWidget* parent = nullptr);

  // The key of the hint that follows "延迟为估算值。" in the latency note.
  static std::string switch_hint(const app::AppModel& model);

  static constexpr std::size_t kCompactRows = 3;

  bool compact() const { return compact_; }
  // Re-reads the model; runs on every change it publishes.
  void refresh();

  QLineEdit* search_field() const { return search_; }
  QToolButton* clear_button() const { return clear_; }
  QToolButton* refresh_button() const { return refresh_; }
  // Present only while the lines load.
  QWidget* loading_indicator() const { return loading_; }
  QLabel* latency_note() const { return note_; }
  // Shown only in the compact form when more lines match than it lists.
  QPushButton* show_all_link() const { return show_all_; }
  EmptyLines* empty_lines() const { return empty_; }
  std::vector<LineRow*> rows() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild_rows();

  std::shared_ptr<app::AppModel> model_;
  bool compact_;
  std::shared_ptr<void> observation_;

  QWidget* loading_ = nullptr;
  QHBoxLayout* header_;
  QToolButton* refresh_;
  QWidget* search_box_;
  QLineEdit* search_;
  QToolButton* clear_;
  QLabel* note_;
  EmptyLines* empty_;
  QWidget* list_;
  QPushButton* show_all_;

  // What the rows were built for.
  std::vector<app::SpeedLine> shown_lines_;
  std::optional<std::string> shown_selected_;
  std::vector<LineRow*> rows_;
};

}  // namespace tvx::ui
