/*
 * Keeps the tray menu in step with the model by clearing and refilling it in rebuild(), which runs
 * at construction, before each opening and on model changes. State is shown as disabled text
 * lines, while commands call the model or the functions in Actions. The primary command first
 * brings up the main window when needs_main_window() says so.
 */
#include "menubar/menu_bar_menu.h"

#include <QCoreApplication>
#include <QStyle>
#include <QStyleOptionMenuItem>
#include <QWidgetAction>

#include "app/app_context.h"
#include "look/fonts.h"
#include "look/palette.h"
#include "look/text_label.h"
#include "presentation/connection_presentation.h"
#include "texts/texts.h"

namespace tvx::ui {

void quit_application() { QCoreApplication::quit(); }

namespace {

// A line of text in the menu, not a command: disabled, so it cannot be
// chosen, yet drawn in the menu's own text colour (a disabled command's grey
// reads at under 2:1), lined up with the commands' titles.
QAction* text_item(QMenu* menu, const QString& text, const QFont& font, const char* name) {
  auto* action = new QWidgetAction(menu);
  action->setObjectName(QString::fromLatin1(name));
  action->setText(text);
  auto* label = new TextLabel(text);
  label->setObjectName(QString::fromLatin1(name) + QStringLiteral("Line"));
  label->setFont(font);
  label->setTextFormat(Qt::PlainText);
  QPalette p = label->palette();
  const QColor ink = menu->palette().color(QPalette::Active, QPalette::Text);
  // Disabling the action below disables the label too, which then paints from the Disabled group,
  // so the colour is set in all three.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) p.setColor(group, QPalette::WindowText, ink);
  label->setPalette(p);
  QStyleOptionMenuItem opt;
  opt.initFrom(menu);
  const int h_margin = menu->style()->pixelMetric(QStyle::PM_MenuHMargin, &opt, menu);
  const int text_indent = menu->style()->pixelMetric(QStyle::PM_SmallIconSize, &opt, menu);
  // The left margin adds up the style's menu margin, an icon's width and 12: with 0 and 16 the
  // text starts at 28.
  label->setContentsMargins(h_margin + text_indent + 12, 3, 12, 3);
  // The action takes ownership of the label, which was created without a parent.
  action->setDefaultWidget(label);
  action->setEnabled(false);
  menu->addAction(action);
  return action;
}

}  // namespace

MenuBarMenu::MenuBarMenu(std::shared_ptr<app::AppModel> model, Actions actions, QObject* parent)
    : QObject(parent), model_(std::move(model)), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName("menuBarMenu");
  // The quit item calls this function without testing it, so it must be filled; open_window may
  // stay empty and is tested before use.
  if (!actions_.quit) actions_.quit = quit_application;
  // Drawn afresh each time it opens, and whenever the model changes.
  connect(menu_.get(), &QMenu::aboutToShow, this, [this] { rebuild(); });
  observation_ = model_->observe([this] { rebuild(); });
  rebuild();
}

// The observer's callback rebuilds menu_, so its handle is released while the menu still exists.
MenuBarMenu::~MenuBarMenu() { observation_.reset(); }

bool MenuBarMenu::needs_main_window(const app::AppModel& m) {
  if (!m.session()) return true;
  if (!m.notice_agreed()) return true;
  const auto& s = m.snapshot();
  // A null or empty snapshot skips the privacy test and leaves the decision to the lines below.
  if (!(s.is_null() || s.empty()) && !m.privacy_agreed()) return true;
  if (m.primary_action() == "configure") return true;
  // Reached only after the checks above, so an active membership does not override a missing
  // session or consent. A connected user without membership can still disconnect from the menu.
  if (m.membership_active() || m.is_connected()) return false;
  return true;
}

void MenuBarMenu::run_primary_action() {
  if (needs_main_window(*model_)) open_main_window();
  // Runs whether or not the window was opened; the window only has to come first.
  model_->perform_primary_action();
}

void MenuBarMenu::open_main_window() {
  if (actions_.open_window) actions_.open_window();
}

void MenuBarMenu::rebuild() {
  // Also deletes the actions the menu owns, text lines included, so repeated rebuilds do not pile
  // them up.
  menu_->clear();
  const ConnectionPresentation p(*model_);
  text_item(menu_.get(), p.title(), fonts::body(), "status");
  if (p.detail_key) text_item(menu_.get(), ui::tr(*p.detail_key), fonts::caption(), "detail");
  auto* primary = menu_->addAction(p.action);
  primary->setObjectName("primary");
  primary->setEnabled(model_->privacy_agreed() && !model_->busy() && !model_->is_transitioning());
  connect(primary, &QAction::triggered, this, [this] { run_primary_action(); });
  // The primary item is disabled during transitions, so stopping an attempt gets an item of its
  // own.
  if (model_->is_connecting()) {
    auto* cancel = menu_->addAction(ui::tr("取消加速"));
    cancel->setObjectName("cancel");
    connect(cancel, &QAction::triggered, this, [this] { model_->cancel_connecting(); });
  }
  auto* open = menu_->addAction(ui::tr_format("打开 %@", qs(app::app_display_name())));
  open->setObjectName("open");
  connect(open, &QAction::triggered, this, [this] { open_main_window(); });
  menu_->addSeparator();
  auto* quit = menu_->addAction(ui::tr("退出"));
  quit->setObjectName("quit");
  connect(quit, &QAction::triggered, this, [this] { actions_.quit(); });
}

}  // namespace tvx::ui
