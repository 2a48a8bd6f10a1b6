// Before any Qt header: Qt's "emit" keyword would clash with the system code.
#include "system/system_extension_activator.h"

#include "help/network_privilege_help.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "common/fs.h"
#include "look/fonts.h"
#include "look/palette.h"
#include "texts/texts.h"

namespace tvx::ui {

NetworkPrivilegeHelp::NetworkPrivilegeHelp(const QString& command, QWidget* parent)
    : QDialog(parent), command_(command) {
  setObjectName("networkPrivilegeHelp");
  setWindowTitle(localize("授予网络权限"));
  // Not modal, so the app stays usable while the command is run in a terminal.
  setModal(false);
  setMinimumWidth(560);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);

  auto* title = new QLabel(localize("授予 Tolvex 网络权限"), this);
  title->setFont(fonts::title2());
  column->addWidget(title);

  auto* body = new QLabel(localize("Tolvex 的加速组件需要管理网络的权限才能建立加速连接。请打开终端，运行下面的命令，"
                                   "并按提示输入你的密码。授权后 Tolvex 会自动启动加速。"),
                          this);
  body->setObjectName("privilegeExplanation");
  body->setWordWrap(true);
  body->setFont(fonts::callout());
  column->addWidget(body);

  command_label_ = new QLabel(command_, this);
  command_label_->setObjectName("privilegeCommand");
  // Plain text shows the command exactly as the copy button copies it, even if it contains markup
  // characters.
  command_label_->setTextFormat(Qt::PlainText);
  command_label_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  command_label_->setWordWrap(true);
  command_label_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  command_label_->setContentsMargins(10, 8, 10, 8);
  command_label_->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 8px; }")
                                    .arg(palette::surface().name(), palette::separator().name()));
  column->addWidget(command_label_);

  auto* note = new QLabel(localize("每次更新 Tolvex 后需要重新授权。"), this);
  note->setWordWrap(true);
  note->setFont(fonts::caption());
  QPalette muted = note->palette();
  muted.setColor(QPalette::WindowText, palette::secondary_text());
  note->setPalette(muted);
  column->addWidget(note);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  copy_ = new QPushButton(localize("复制命令"), this);
  copy_->setObjectName("copyCommand");
  // Copying is what the user comes here for: Return copies, Escape closes.
  copy_->setDefault(true);
  auto* close = new QPushButton(localize("关闭"), this);
  close->setObjectName("closeHelp");
  // With auto-default on, this button would take over Return from the copy button once it has
  // focus.
  close->setAutoDefault(false);
  buttons->addWidget(copy_);
  buttons->addWidget(close);
  column->addLayout(buttons);

  connect(copy_, &QPushButton::clicked, this, [this] {
    // Copies the stored command, not the label's text. The button keeps its "已复制" text until this
    // dialog is gone; a dialog opened later starts with the first text again.
    QGuiApplication::clipboard()->setText(command_);
    copy_->setText(localize("已复制"));
  });
  connect(close, &QPushButton::clicked, this, &QDialog::close);
}

// Without an installed copy the path is put together as extensions directory, bundle id,
// executable name. This function does not check that a file exists there.
std::string network_privilege_command_for(const platform::VpnLayout& layout, const std::string& bundle_id) {
  auto exe = platform::installed_tunnel_executable(layout, bundle_id);
  return platform::network_privilege_command(
      exe ? *exe : fs::join(fs::join(layout.extensions_dir, bundle_id), platform::kTunnelExecutableName));
}

namespace {
// The one opener shared by the free functions below. It is created on first use, so calling them
// early does not depend on the order of static initialisation, and it stays empty until one is
// set.
HelpOpener& help_opener() {
  static HelpOpener opener;
  return opener;
}
}  // namespace

// Setting an empty function makes the help unavailable again.
void set_help_opener(HelpOpener opener) { help_opener() = std::move(opener); }

// True means that an opener was called, not that a window appeared: HelpTopics::open() ignores
// topics it does not know.
bool open_help(const std::string& topic) {
  if (!help_opener()) return false;
  help_opener()(topic);
  return true;
}

bool help_available() { return static_cast<bool>(help_opener()); }

const char* privilege_help_topic() { return app::SystemExtensionActivator::kApprovalHelpTopic; }

// An exact comparison with the activator's constant. HomeView therefore passes the detail's key
// and not the localised detail.
bool sends_to_privilege_help(const std::string& text) {
  return text == app::SystemExtensionActivator::kApprovalNeededText;
}

void HelpTopics::open(const std::string& topic) {
  if (topic != app::SystemExtensionActivator::kApprovalHelpTopic) return;
  // The dialog deletes itself on close, which clears the QPointer. The next call then builds a new
  // one and asks for the command again, so a changed install path is picked up.
  if (!privilege_help_) {
    // parent_ may be empty, which gives a dialog without a parent; privilege_command_ must be
    // callable.
    privilege_help_ = new NetworkPrivilegeHelp(qs(privilege_command_()), parent_ ? parent_() : nullptr);
    privilege_help_->setAttribute(Qt::WA_DeleteOnClose);
  }
  privilege_help_->show();
  // show() does nothing for a dialog that is already visible, so it is also raised and given the
  // keyboard focus.
  privilege_help_->raise();
  privilege_help_->activateWindow();
}

}  // namespace tvx::ui
