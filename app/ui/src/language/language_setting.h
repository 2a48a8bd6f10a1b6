// The language picker of the settings form and the profile page: every change
// is stored at once; a notice with a restart button shows while the choice
// differs from the one this run started with.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <string>

namespace tvx::ui {

class LanguageSetting : public QWidget {
 public:
  struct Hooks {
    std::function<void(const std::string&)> store;  // set_preferred_app_language
    std::function<void()> relaunch;                  // relaunch_app
    std::string launch_choice;                       // launch_app_language()
  };
  // With the app's own store, restart and launch choice.
  explicit LanguageSetting(const std::string& initial_choice, QWidget* parent = nullptr);
  LanguageSetting(const std::string& initial_choice, Hooks hooks, QWidget* parent = nullptr);

  const std::string& choice() const { return choice_; }
  // Selects `code` ("" follows the system) as the user would.
  void choose(const std::string& code);

  QComboBox* picker() const { return picker_; }
  bool notice_visible() const { return !notice_->isHidden(); }
  QPushButton* restart_button() const { return restart_; }

 private:
  void picked(int index);

  Hooks hooks_;
  std::string choice_;
  QComboBox* picker_;
  QWidget* notice_;
  QPushButton* restart_;
};

}  // namespace tvx::ui
