// The sign-in sheet: the form is the model's sign-in state; the sheet only
// shows it and calls the model's actions.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/app_model.h"

namespace tvx::ui {

class LoginSheet : public QDialog {
 public:
  enum class Field { phone, code };
  using Clock = std::function<app::AppModel::Time()>;

  // `selected_region_id` belongs to the presenter, so a pick outlives the
  // sheet. `clock` is the wall clock of the resend countdown, the model's
  // own when empty.
  LoginSheet(app::AppModel& model, std::optional<std::string>& selected_region_id, QWidget* parent = nullptr,
             Clock clock = {});

  void update_from_model();
  // Whole seconds until a code may be sent again, 0 when it may be now.
  static long long seconds_until_resend(std::optional<app::AppModel::Time> retry, app::AppModel::Time now);
  std::optional<Field> focused_field() const;
  // The calling-code button's accessible value.
  QString calling_code_value() const;

  void reject() override;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  app::AppModel& model_;
  std::optional<std::string>& selected_region_id_;
  Clock clock_;
  std::shared_ptr<void> observation_;
  std::string last_hint_;

  QWidget* body_;
  QPushButton* close_;
  QPushButton* calling_code_;
  QLineEdit* phone_;
  QLineEdit* code_;
  QPushButton* send_code_;
  QLabel* status_symbol_;
  QLabel* status_;
  QPushButton* sign_in_;
  QWidget* sign_in_progress_ = nullptr;
  QPushButton* anonymous_;
  QTimer tick_;
};

}  // namespace tvx::ui
