// The app's three scenes: the main window, the tray icon with its menu and
// the settings window.
#pragma once

#include <QMainWindow>
#include <QSystemTrayIcon>
#include <QWidget>

#include <functional>
#include <memory>

#include "menubar/menu_bar_menu.h"
#include "model/app_model.h"
#include "window/root_view.h"

namespace tvx::ui {

// The settings form.
class ApplicationSettingsView : public QWidget {
 public:
  explicit ApplicationSettingsView(std::shared_ptr<app::AppModel> model, QWidget* parent = nullptr);

 private:
  std::shared_ptr<app::AppModel> model_;
};

class AppScenes : public QObject {
 public:
  struct Options {
    std::function<void()> quit;
    SectionPageFactory pages = make_section_page;
    LoginSheet::CaptchaFactory captcha;
    // Whether to put the icon in the tray; off where there is no tray.
    bool tray = true;
  };

  AppScenes(std::shared_ptr<app::AppModel> model, Options options);
  ~AppScenes() override;

  QMainWindow* main_window() const { return window_.get(); }
  RootView* root_view() const { return root_; }
  MenuBarMenu* menu_bar_menu() const { return menu_.get(); }
  QSystemTrayIcon* tray_icon() const { return tray_.get(); }
  // The tray icon's symbol and accessible name now.
  const std::string& tray_symbol() const { return tray_symbol_; }
  QString tray_label() const;
  // Null until first opened.
  QWidget* settings_window() const { return settings_.get(); }

  // Shows the main window, or brings it to the front when it is open.
  void open_main_window();
  void open_settings();

 private:
  void update_tray();

  std::shared_ptr<app::AppModel> model_;
  Options options_;
  std::unique_ptr<QMainWindow> window_;
  RootView* root_ = nullptr;
  std::unique_ptr<MenuBarMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::string tray_symbol_;
  std::unique_ptr<QWidget> settings_;
  std::shared_ptr<void> observation_;
};

}  // namespace tvx::ui
