/*
 * Assembles the main window, its menu bar, the tray icon and the settings window around one model.
 * Menu commands end in a model call, the quit callback or one of the open functions, while a model
 * observer runs update_tray() so the icon and tooltip follow the connection. The tray menu is made
 * before the icon that borrows it, and the destructor takes things down in the opposite direction.
 * A helper object attached to the main window keeps its size within the current screen.
 */
#include "scenes/app_scenes.h"

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <QVBoxLayout>

#include "app/app_context.h"
#include "help/network_privilege_help.h"
#include "language/app_language.h"
#include "language/language_setting.h"
#include "look/palette.h"
#include "look/symbols.h"
#include "look/text_label.h"
#include "presentation/connection_presentation.h"
#include "texts/texts.h"

namespace tvx::ui {
namespace {

// The state's symbol in white on a blue rounded tile: readable on a light
// panel and on a dark one alike.
QIcon tray_mark(const std::string& symbol) {
  QIcon icon;
  // Each size is drawn by itself, so the tray can pick a near match instead of scaling one
  // picture.
  for (int side : {16, 22, 24, 32, 48, 64}) {
    QPixmap pm(side, side);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(palette::action_blue());
    const double r = side * 0.24;
    p.drawRoundedRect(QRectF(0, 0, side, side), r, r);
    // For side 24, 16.8 is cut to a 16 pixel glyph placed at offset 4. For side 16 the glyph is 11
    // pixels at offset 2, which leaves 3 on the far side.
    const int inner = static_cast<int>(side * 0.7);
    const QPixmap glyph = symbol_icon(symbol, palette::hero_text()).pixmap(inner, inner);
    p.drawPixmap((side - inner) / 2, (side - inner) / 2, glyph);
    // Painting has to be finished before the pixmap is handed to the icon.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

// The window's minimum and first size as the shared look sets them.
constexpr QSize kMinimumWindow(880, 620);
// Used once, when the helper is constructed; from then on fit() only shrinks the window and keeps
// a size the user chose if it fits.
constexpr QSize kFirstWindow(1080, 740);

// Keeps the main window inside the screen it is on: its minimum and its size
// give way to a smaller screen (a large scale factor on a small display),
// and the pages scroll what no longer fits.
class ScreenFit : public QObject {
 public:
  // Parented to the window, which therefore owns it; the creator need not keep the pointer.
  explicit ScreenFit(QMainWindow* window) : QObject(window), window_(window) {
    window->installEventFilter(this);
    fit(true);
  }

  // Only watches, so each path returns false and the event goes on to the window. The native
  // handle may not exist before the first show, hence the signals are connected then, and
  // watching_ keeps later shows from connecting them twice.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_) return false;
    if (event->type() == QEvent::Show) {
      if (QWindow* handle = window_->windowHandle(); handle && !watching_) {
        watching_ = true;
        connect(handle, &QWindow::screenChanged, this, [this](QScreen* screen) {
          watch(screen);
          fit(false);
        });
        watch(handle->screen());
      }
      fit(false);
    }
    return false;
  }

 private:
  // Follows one screen at a time by dropping the previous connection first. On the first call that
  // connection is empty and disconnecting it does nothing; a null screen leaves nothing watched.
  void watch(QScreen* screen) {
    disconnect(screen_changed_);
    if (screen) screen_changed_ = connect(screen, &QScreen::availableGeometryChanged, this, [this] { fit(false); });
  }

  // With 1024x600 available, the first call, made before the window is visible, sets the minimum
  // to 880x600 and the size to 1024x600. Once it is visible with a frame 30 pixels high, the room
  // is 1024x570, so the minimum drops to 880x570 and the window shrinks to 1024x570.
  void fit(bool first) {
    const QScreen* screen = window_->screen();
    if (!screen) return;
    QSize room = screen->availableGeometry().size();
    // A window manager's frame sits around the window's own area.
    if (window_->isVisible()) room -= window_->frameGeometry().size() - window_->size();
    // The minimum has to drop before the resize, because Qt does not let a widget go below its
    // minimum size.
    window_->setMinimumSize(kMinimumWindow.boundedTo(room));
    if (first) window_->resize(kFirstWindow.boundedTo(room));
    else if (window_->width() > room.width() || window_->height() > room.height())
      window_->resize(window_->size().boundedTo(room));
  }

  QMainWindow* window_;
  bool watching_ = false;
  QMetaObject::Connection screen_changed_;
};

}  // namespace

// The form changes nothing in the model: the speed group is a hint that points to the home page,
// and the language picker is the only control.
ApplicationSettingsView::ApplicationSettingsView(std::shared_ptr<app::AppModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  setObjectName("settingsView");
  setWindowTitle(ui::tr("设置"));
  setFixedWidth(480);
  auto* column = new QVBoxLayout(this);
  auto* speed = new QGroupBox(ui::tr("加速"), this);
  speed->setObjectName("settings.speed");
  auto* speed_body = new QVBoxLayout(speed);
  auto* hint = new TextLabel(ui::tr("在首页启动或停止加速。"), speed);
  hint->setWordWrap(true);
  speed_body->addWidget(hint);
  column->addWidget(speed);
  auto* language = new QGroupBox(ui::tr("语言"), this);
  language->setObjectName("settings.language");
  auto* language_body = new QVBoxLayout(language);
  auto* picker = new LanguageSetting(preferred_app_language(), language);
  picker->setObjectName("languageSetting");
  language_body->addWidget(picker);
  column->addWidget(language);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

AppScenes::AppScenes(std::shared_ptr<app::AppModel> model, Options options)
    : model_(std::move(model)), options_(std::move(options)) {
  // The fallback goes in before the callback is passed to the root view and the tray menu below;
  // later, they would be handed an empty function.
  if (!options_.quit) options_.quit = quit_application;
  const QString name = qs(app::app_display_name());

  window_ = std::make_unique<QMainWindow>();
  window_->setObjectName("mainWindow");
  window_->setWindowTitle(name);
  new ScreenFit(window_.get());
  root_ = new RootView(model_, {options_.quit, options_.pages, options_.captcha}, window_.get());
  window_->setCentralWidget(root_);

  // The app menu: settings and quit.
  auto* app_menu = window_->menuBar()->addMenu(name);
  auto* prefs = app_menu->addAction(ui::tr("设置…"));
  prefs->setObjectName("command.settings");
  prefs->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  connect(prefs, &QAction::triggered, this, [this] { open_settings(); });
  auto* quit = app_menu->addAction(ui::tr("退出"));
  quit->setObjectName("command.quit");
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quit, &QAction::triggered, this, [this] { options_.quit(); });

  // One command per section, Ctrl+1..4 in sidebar order.
  auto* view_menu = window_->menuBar()->addMenu(ui::tr("显示"));
  int index = 0;
  for (auto s : app::AppModel::kSections) {
    // Counted up before use, so the first section gets Key_0 + 1, which is Key_1. The sum names
    // digit keys only up to nine sections.
    ++index;
    auto* a = view_menu->addAction(qs(app::AppModel::title(s)));
    a->setObjectName(QString("command.section.") + app::AppModel::raw_value(s));
    a->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_0 + index)));
    a->setShortcutContext(Qt::WindowShortcut);
    connect(a, &QAction::triggered, this, [this, s] { model_->set_section(s); });
  }

  // Help: the network-privilege help, found again after it was closed.
  auto* help_menu = window_->menuBar()->addMenu(ui::tr("帮助"));
  auto* privilege = help_menu->addAction(ui::tr("授予网络权限"));
  privilege->setObjectName("command.help.privilege");
  connect(privilege, &QAction::triggered, this, [] { open_help(privilege_help_topic()); });

  // Made even when the tray is off, so menu_bar_menu() has something to return. The tray icon does
  // not own its context menu, so this object must outlive tray_.
  menu_ = std::make_unique<MenuBarMenu>(model_, MenuBarMenu::Actions{[this] { open_main_window(); }, options_.quit});
  if (options_.tray) {
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setObjectName("trayIcon");
    tray_->setContextMenu(menu_->menu());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
      // Trigger is the plain click. The other reasons, such as the request for the context menu,
      // are left to Qt.
      if (why == QSystemTrayIcon::Trigger) open_main_window();
    });
  }
  observation_ = model_->observe([this] { update_tray(); });
  // Gives the icon its picture and tooltip before it is shown, and fills tray_symbol_ even where
  // there is no tray.
  update_tray();
  if (tray_) tray_->show();
}

// The observation goes first so no model change can reach update_tray() during teardown. The icon
// goes before the menu it points to, and root_ dies with the window that owns it.
AppScenes::~AppScenes() {
  observation_.reset();
  tray_.reset();
  menu_.reset();
  settings_.reset();
  window_.reset();
}

QString AppScenes::tray_label() const { return menu_bar_label(qs(app::app_display_name()), ConnectionPresentation(*model_)); }

// The icon is redrawn only when the symbol changes, since that means rendering six pixmaps; the
// tooltip is renewed each time. tray_symbol_ starts empty, so the first real symbol counts as a
// change.
void AppScenes::update_tray() {
  const ConnectionPresentation p(*model_);
  const std::string symbol = menu_bar_symbol(p.tone);
  if (tray_ && symbol != tray_symbol_) tray_->setIcon(tray_mark(symbol));
  tray_symbol_ = symbol;
  if (tray_) tray_->setToolTip(tray_label());
}

void AppScenes::open_main_window() {
  window_->show();
  // show() does not bring a minimised window back, so that case needs its own call before raising.
  if (window_->isMinimized()) window_->showNormal();
  window_->raise();
  window_->activateWindow();
}

// Built on first use and then kept: closing only hides it, as delete-on-close is not set. It has
// no parent, so it is a window of its own, owned by settings_.
void AppScenes::open_settings() {
  if (!settings_) settings_ = std::make_unique<ApplicationSettingsView>(model_);
  settings_->show();
  settings_->raise();
  settings_->activateWindow();
}

}  // namespace tvx::ui
