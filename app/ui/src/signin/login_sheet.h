// The sign-in sheet: the form is the model's sign-in state; the sheet only
// shows it and calls the model's actions.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calling/calling_codes.h"
#include "model/app_model.h"

namespace tvx::ui {

class LoginSheet : public QDialog {
 public:
  enum class Field { phone, code };
  using Clock = std::function<app::AppModel::Time()>;
  // Makes the captcha sheet for a challenge's app id; the sheet calls
  // `on_message` with each terminal message.
  using CaptchaFactory = std::function<QDialog*(const std::string& app_id,
                                                std::function<void(const json::Value&)> on_message, QWidget* parent)>;
  struct Options {
    // The wall clock of the resend countdown; the model's own when empty.
    Clock clock;
    // No captcha sheet is shown without one.
    CaptchaFactory captcha;
  };

  // `selected_region_id` belongs to the presenter, so a pick outlives the
  // sheet.
  LoginSheet(app::AppModel& model, std::optional<std::string>& selected_region_id, QWidget* parent = nullptr,
             Options options = {});

  void update_from_model();
  // Whole seconds until a code may be sent again, 0 when it may be now.
  static long long seconds_until_resend(std::optional<app::AppModel::Time> retry, app::AppModel::Time now);
  std::optional<Field> focused_field() const;
  // The calling-code button's accessible value.
  QString calling_code_value() const;
  // The region whose code the button shows, when the list has it.
  std::optional<CallingCodeRegion> shown_region() const;
  // What picking `r` in the popover does.
  void select_region(const CallingCodeRegion& r);
  // The open calling-code popover and captcha sheet, null when closed.
  QWidget* calling_codes_popover() const { return popover_.data(); }
  QDialog* captcha_sheet() const { return captcha_.data(); }

  void reject() override;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void show_calling_codes();
  void update_captcha();

  app::AppModel& model_;
  std::optional<std::string>& selected_region_id_;
  Clock clock_;
  CaptchaFactory captcha_factory_;
  QPointer<QWidget> popover_;
  QPointer<QDialog> captcha_;
  std::optional<app::AppModel::CaptchaChallenge> captcha_for_;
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
