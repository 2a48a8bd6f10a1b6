// The searchable calling-code list shown in the sign-in sheet's popover. It
// changes nothing itself: a picked region goes to the presenter's action.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calling/calling_codes.h"

namespace tvx::ui {

// One region: its shown name (and English name when different), "+code" and
// a check mark that keeps its place when hidden.
class CallingCodeRow : public QAbstractButton {
 public:
  CallingCodeRow(CallingCodeRegion region, std::string shown_name, bool selected, QWidget* parent = nullptr);
  const CallingCodeRegion& region() const { return region_; }
  bool selected() const { return selected_; }
  bool shows_english_name() const { return english_ != nullptr; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  CallingCodeRegion region_;
  bool selected_;
  QLabel* english_ = nullptr;
};

class CallingCodePicker : public QWidget {
 public:
  using SelectAction = std::function<void(const CallingCodeRegion&)>;
  struct Source {
    const std::vector<CallingCodeRegion>* regions;
    std::string locale;
    const platform::BundleResources* bundle;
  };
  // With the process's list, display locale and resources.
  CallingCodePicker(std::optional<std::string> selected_id, SelectAction select, QWidget* parent = nullptr);
  CallingCodePicker(std::optional<std::string> selected_id, SelectAction select, Source source,
                    QWidget* parent = nullptr);

  QLineEdit* search_field() const { return search_; }
  // The rows now shown, in list order.
  std::vector<CallingCodeRow*> rows() const;
  // The text shown instead of the list, or "" while the list is shown.
  QString empty_text() const;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void rebuild();
  void submit();

  std::optional<std::string> selected_id_;
  SelectAction select_;
  Source source_;
  std::vector<CallingCodeRegion> filtered_;
  QLineEdit* search_;
  QScrollArea* scroll_;
  QWidget* list_ = nullptr;
  QLabel* empty_;
};

}  // namespace tvx::ui
