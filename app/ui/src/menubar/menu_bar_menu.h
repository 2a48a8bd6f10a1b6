// The tray menu: the connection state, start/stop without the main window,
// cancel a connection still being set up, open the window, quit.
#pragma once

#include <QAction>
#include <QMenu>
#include <QObject>

#include <functional>
#include <memory>

#include "model/app_model.h"

namespace tvx::ui {

class MenuBarMenu : public QObject {
 public:
  struct Actions {
    // Shows the main window (once; again when it is open already).
    std::function<void()> open_window;
    std::function<void()> quit;
  };

  MenuBarMenu(std::shared_ptr<app::AppModel> model, Actions actions, QObject* parent = nullptr);
  ~MenuBarMenu() override;

  QMenu* menu() const { return menu_.get(); }
  // Rebuilds the items from the model.
  void rebuild();

  // Whether the primary action needs the main window on screen first.
  static bool needs_main_window(const app::AppModel& model);
  void run_primary_action();
  void open_main_window();

 private:
  std::shared_ptr<app::AppModel> model_;
  Actions actions_;
  std::unique_ptr<QMenu> menu_;
  std::shared_ptr<void> observation_;
};

// Ends the app through the normal path; a running tunnel stays up.
void quit_application();

}  // namespace tvx::ui
