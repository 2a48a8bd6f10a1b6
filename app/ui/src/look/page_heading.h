// The large title of a page, with an optional line under it. Both texts are
// keys of the default table.
#pragma once

#include <QLabel>
#include <QWidget>

#include <optional>
#include <string>

namespace tvx::ui {

class PageHeading : public QWidget {
 public:
  PageHeading(const std::string& title, std::optional<std::string> detail, QWidget* parent = nullptr);

  QLabel* title_label() const { return title_; }
  // nullptr without a detail.
  QLabel* detail_label() const { return detail_; }

 private:
  QLabel* title_;
  QLabel* detail_ = nullptr;
};

}  // namespace tvx::ui
