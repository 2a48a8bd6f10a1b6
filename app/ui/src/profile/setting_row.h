// One row of the profile page's settings panel: a titled icon, a gap, then
// the row's controls side by side.
#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>

#include <string>
#include <vector>

namespace tvx::ui {

class SettingRow : public QWidget {
 public:
  // `title` is a key of the default table; `symbol` a symbol name.
  SettingRow(const std::string& title, const std::string& symbol, std::vector<QWidget*> controls,
             QWidget* parent = nullptr);

  QLabel* title_label() const { return title_; }
  QLabel* icon_label() const { return icon_; }

 private:
  QLabel* title_;
  QLabel* icon_;
};

}  // namespace tvx::ui
