// The profile section's page: heading, account card, and the settings panel
// with language, agreements (and consent withdrawal) and, while signed in,
// the account actions. Withdrawal and deletion ask first.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <memory>

#include "profile/account_summary.h"

namespace tvx::app {
class AppModel;
}

namespace tvx::ui {

class ProfileView : public QWidget {
 public:
  explicit ProfileView(std::shared_ptr<app::AppModel> model, QWidget* parent = nullptr,
                       AccountSummary::Clock clock = {});

  // Asks for the sign-out confirmation of the main window, when allowed.
  void request_sign_out();

  bool confirm_withdrawal() const { return confirm_withdrawal_; }
  bool confirm_deletion() const { return confirm_deletion_; }
  // The open confirmation, or nullptr.
  QMessageBox* withdrawal_dialog() const { return withdrawal_dialog_; }
  QMessageBox* deletion_dialog() const { return deletion_dialog_; }

 private:
  void refresh();
  void set_confirm_withdrawal(bool on);
  void set_confirm_deletion(bool on);
  QMessageBox* confirmation(const char* title, const char* message, const char* destructive,
                            std::function<void()> on_destructive, std::function<void()> on_finished);
  bool account_actions_allowed() const;

  std::shared_ptr<app::AppModel> model_;
  std::shared_ptr<void> observation_;
  bool confirm_withdrawal_ = false;
  bool confirm_deletion_ = false;
  QPointer<QMessageBox> withdrawal_dialog_;
  QPointer<QMessageBox> deletion_dialog_;

  QPushButton* withdraw_ = nullptr;
  QWidget* account_divider_ = nullptr;
  QWidget* account_row_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* sign_out_ = nullptr;
  QPushButton* delete_ = nullptr;
};

}  // namespace tvx::ui
