// A hairline between groups of content: one logical pixel in the system's
// separator colour, across the width it is given.
#pragma once

#include <QWidget>

namespace tvx::ui {

class Divider : public QWidget {
 public:
  explicit Divider(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace tvx::ui
