// The help the activator opens while the tunnel waits for its network
// privilege: what to do, and the exact command that grants it, to copy.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <functional>
#include <string>

#include "platform/vpn_system.h"

namespace tvx::ui {

class NetworkPrivilegeHelp : public QDialog {
 public:
  NetworkPrivilegeHelp(const QString& command, QWidget* parent = nullptr);

  QString command() const { return command_; }
  QLabel* command_label() const { return command_label_; }
  QPushButton* copy_button() const { return copy_; }

 private:
  QString command_;
  QLabel* command_label_;
  QPushButton* copy_;
};

// The grant command for the tunnel of `bundle_id`: the installed copy the
// registry names, else the place the installer puts it.
std::string network_privilege_command_for(const platform::VpnLayout& layout, const std::string& bundle_id);

// Opens the help topics the extension activator asks for. One window per
// topic at a time: a second ask while it is open only raises it.
class HelpTopics {
 public:
  HelpTopics(std::function<QWidget*()> parent, std::function<std::string()> privilege_command)
      : parent_(std::move(parent)), privilege_command_(std::move(privilege_command)) {}

  void open(const std::string& topic);
  // Null unless the privilege help is open.
  NetworkPrivilegeHelp* privilege_help() const { return privilege_help_.data(); }

 private:
  std::function<QWidget*()> parent_;
  std::function<std::string()> privilege_command_;
  QPointer<NetworkPrivilegeHelp> privilege_help_;
};

// Where the window finds the help again once it was closed: the app installs
// its opener (its HelpTopics); the help menu and the hero's link call it.
using HelpOpener = std::function<void(const std::string& topic)>;
void set_help_opener(HelpOpener opener);
// False until an opener is installed; then opens `topic`.
bool open_help(const std::string& topic);
bool help_available();
// The topic of the network-privilege help.
const char* privilege_help_topic();
// Whether `text` is the message that sends the user to that help.
bool sends_to_privilege_help(const std::string& text);

}  // namespace tvx::ui
