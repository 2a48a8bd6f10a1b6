// The model's last error above the content; every layout shows the same
// field, so closing it in one clears it everywhere.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QToolButton>

namespace tvx::app {
class AppModel;
}

namespace tvx::ui {

class BannerView : public QFrame {
 public:
  BannerView(app::AppModel& model, QWidget* parent = nullptr);
  // Re-reads the model's banner.
  void update_from_model();

 private:
  app::AppModel& model_;
  QLabel* text_;
  QToolButton* close_;
};

}  // namespace tvx::ui
